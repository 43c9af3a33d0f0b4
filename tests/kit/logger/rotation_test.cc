/*
 * Tests a rotating file sink that names each log file after the local start of its time period,
 * keeps a symbolic link at the base name pointing at the current file, starts numbered generations
 * when a size is reached, and prunes old files by count or age. The fixture gives every sink a
 * clock that reads an atomic tick count, so tests move time only through SetNow. Open builds a
 * sink and a logger that writes bare messages and flushes after each one, so files can be read
 * right after logging.
 */
#include "kit/logger/rotating_file_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include <spdlog/logger.h>

namespace kit::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Builds a local time on one fixed day of a fixed year; tm_mon is zero-based, and tm_isdst = -1
// lets mktime decide whether daylight saving applies.
system_clock::time_point Local(int day, int h, int m) {
  std::tm tm{};
  tm.tm_year = 2023 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// Options from (name, value) pairs, so that tests name only what they set.
struct Opt {
  // Each setter returns *this, so one chained expression builds the options and everything not
  // named keeps its default.
  RotationOptions o;
  Opt& File(std::string f) { o.OutputFile = std::move(f); return *this; }
  Opt& MaxAge(std::int64_t v) { o.MaxAge = v; return *this; }
  Opt& Minutes(std::int64_t v) { o.RotationTime = v; return *this; }
  Opt& Size(std::int64_t v) { o.RotationSize = v; return *this; }
  Opt& Count(std::int64_t v) { o.RotationCount = v; return *this; }
};

class RotationTest : public ::testing::Test {
 protected:
  // The directory holds the process id and test name, so concurrent runs and separate tests never
  // share files; leftovers are removed first and the clock starts at 10:05.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rotation-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    SetNow(Local(14, 10, 5));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<spdlog::logger> Open(Opt opt) {
    RotationOptions o = std::move(opt.o);
    // The sink reads time only through this clock, rebuilding a time_point from the stored tick
    // count, so SetNow fully controls which period is current.
    o.Clock = [this] { return system_clock::time_point(system_clock::duration(now_.load())); };
    sink_ = std::make_shared<RotatingFileSink>(std::move(o));
    auto lg = std::make_shared<spdlog::logger>("t", sink_);
    lg->set_pattern("%v");
    // Flushing at trace level writes every message through at once, so Read sees it without
    // closing the logger.
    lg->flush_on(spdlog::level::trace);
    return lg;
  }
  void SetNow(system_clock::time_point t) { now_ = t.time_since_epoch().count(); }
  // The link's path; the period files are siblings named from it.
  std::string Base() const { return (dir_ / "logs" / "app.log").string(); }
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir_ / "logs")) names.insert(e.path().filename().string());
    return names;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  // Kept as a raw tick count in an atomic so the clock lambda can read it without a lock.
  std::atomic<system_clock::rep> now_{0};
  // Held so tests can ask the sink which file it writes.
  std::shared_ptr<RotatingFileSink> sink_;
};

TEST_F(RotationTest, PeriodNames) {
  struct Case {
    int day, h, m;
    std::int64_t minutes;
    const char* name;
  } cases[] = {
      {14, 10, 5, 60, "app.log.202312141000"},  {14, 10, 59, 60, "app.log.202312141000"},
      {14, 10, 59, 30, "app.log.202312141030"}, {14, 10, 7, 0, "app.log.202312141007"},
      {14, 23, 59, 1440, "app.log.202312140000"},  // a day starts at local midnight
  };
  for (const auto& c : cases) {
    // The added 17 seconds shows that seconds are dropped: 10:59 with 30-minute periods floors to
    // the 10:30 slot, while 0 minutes names the file after the exact minute, 10:07.
    EXPECT_EQ(RotatingFileSink::PeriodName("app.log", c.minutes, Local(c.day, c.h, c.m) + 17s), c.name)
        << c.h << ":" << c.m << "/" << c.minutes;
  }
}

TEST_F(RotationTest, ClockChangeStartsNewFileAndLinkFollows) {
  auto lg = Open(Opt().File(Base()).Minutes(60));
  lg->info("first");
  // The link's target is the bare file name, relative to its directory, not a full path.
  EXPECT_EQ(fs::read_symlink(Base()), "app.log.202312141000");
  SetNow(Local(14, 10, 59));
  lg->info("second");
  SetNow(Local(14, 11, 1));
  lg->info("third");
  // Passing 11:00 moves to a new file and repoints the link; reading through the link yields only
  // the newest line.
  EXPECT_EQ(fs::read_symlink(Base()), "app.log.202312141100");
  EXPECT_EQ(Read(Base()), "third\n");
  EXPECT_EQ(Read(dir_ / "logs" / "app.log.202312141000"), "first\nsecond\n");
  // Back in time: the earlier period's file is appended to.
  SetNow(Local(14, 10, 30));
  lg->info("fourth");
  EXPECT_EQ(Read(Base()), "first\nsecond\nfourth\n");
  // CurrentFile reports the full path, while the link holds just the name.
  EXPECT_EQ(sink_->CurrentFile(), Base() + ".202312141000");
}

TEST_F(RotationTest, SizeRotationUsesGenerations) {
  auto lg = Open(Opt().File(Base()).Minutes(60).Size(10));
  // The line plus its newline is 11 bytes, at or above the limit of 10, so the next write opens
  // generation .1.
  lg->info("0123456789");  // fills the file
  lg->info("a");
  lg->info("b");
  lg->info("0123456789");
  lg->info("c");
  EXPECT_EQ(Read(dir_ / "logs" / "app.log.202312141000"), "0123456789\n");
  // Size is checked before each write: after "a" and "b" the file holds 4 bytes, under 10, so the
  // 11-byte line still goes in, bringing it to 15, and "c" opens .2.
  EXPECT_EQ(Read(dir_ / "logs" / "app.log.202312141000.1"), "a\nb\n0123456789\n");
  EXPECT_EQ(Read(dir_ / "logs" / "app.log.202312141000.2"), "c\n");
  EXPECT_EQ(fs::read_symlink(Base()), "app.log.202312141000.2");
  // A new period starts again without a generation.
  SetNow(Local(14, 11, 0));
  lg->info("d");
  EXPECT_EQ(fs::read_symlink(Base()), "app.log.202312141100");
}

TEST_F(RotationTest, RotationCountKeepsNewestFiles) {
  // Set before Open so the first period is 10:00, matching the first write.
  SetNow(Local(14, 10, 0));
  auto lg = Open(Opt().File(Base()).Minutes(1).Count(2));
  for (int m = 0; m < 5; ++m) {
    SetNow(Local(14, 10, m));
    lg->info("x");
  }
  // One-minute periods make five files from 10:00 to 10:04; a count of 2 keeps the newest two plus
  // the link.
  EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "app.log.202312141003", "app.log.202312141004"}));
}

TEST_F(RotationTest, MaxAgeRemovesOldFilesOnRotation) {
  fs::create_directories(dir_ / "logs");
  auto old_file = dir_ / "logs" / "app.log.202312010000";
  auto young_file = dir_ / "logs" / "app.log.202312140900";
  auto other = dir_ / "logs" / "other.log.202312010000";
  // The two names match the base prefix; the third has a different base.
  for (const auto& p : {old_file, young_file, other}) std::ofstream(p) << "x\n";
  auto to_file = [](system_clock::time_point t) { return std::chrono::file_clock::from_sys(t); };
  // The young file's name is 65 minutes before now, past the 60 limit, yet it must stay: age is
  // judged by last write time, set here relative to 10:05.
  fs::last_write_time(old_file, to_file(Local(14, 10, 5) - 2h));
  fs::last_write_time(young_file, to_file(Local(14, 10, 5) - 30min));
  fs::last_write_time(other, to_file(Local(14, 10, 5) - 48h));
  auto lg = Open(Opt().File(Base()).MaxAge(60).Minutes(60));
  lg->info("x");
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(young_file));
  EXPECT_TRUE(fs::exists(other));  // not one of ours
}

TEST_F(RotationTest, SetUpErrors) {
  // Setting both a maximum age and a rotation count is refused.
  EXPECT_THROW(Open(Opt().File(Base()).MaxAge(60).Count(5)), std::runtime_error);
  // Negative values count as 0, and both 0 is a seven-day age, not an error.
  EXPECT_NO_THROW(Open(Opt().File(Base()).MaxAge(-1).Count(-3)));
  // A real file under the link's name is not replaced.
  fs::create_directories(dir_ / "plain");
  // A regular file sits where the link would go.
  std::ofstream(dir_ / "plain" / "app.log") << "keep me\n";
  EXPECT_THROW(Open(Opt().File((dir_ / "plain" / "app.log").string())), std::runtime_error);
  EXPECT_EQ(Read(dir_ / "plain" / "app.log"), "keep me\n");
  // A directory that cannot be created.
  std::ofstream(dir_ / "afile") << "x";
  // A regular file stands in the path, so the directories below it cannot be made.
  EXPECT_THROW(Open(Opt().File((dir_ / "afile" / "sub" / "app.log").string())), std::runtime_error);
}

}  // namespace
}  // namespace kit::logger
