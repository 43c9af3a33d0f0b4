// Requests through GrpcRun to played drivers that answer at once, beside a bare mutex and
// condition-variable round trip through the same answering threads.
//
//   BM_Sender/drivers:N/threads:T   GrpcRun to a random one of N registered drivers; the
//                                    stream hands each request to the answering threads, which
//                                    put the answer into the service's pending table
//   BM_BareHandOff/threads:T        the same answering threads fill a bare slot (mutex, condition
//                                    variable, flag) that the caller waits on
//   BM_SenderInline/drivers:N       the driver answers inside the write: the registry, table and
//                                    decoding cost alone, no thread hop
//   BM_Paired/drivers:N/threads:T   one bare round trip and one GrpcRun round trip in turn, each
//                                    timed alone; reports the 10th percentiles and the medians of
//                                    both and their ratios, which a busy machine disturbs less
//                                    than the separate runs above

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/bll/driver.h"

namespace {

using drvsvc::bll::Driver;
using drvsvc::model::RunRequest;

constexpr int kAnswerThreads = 2;
const std::string kDoc = R"({"code":200,"error":"","result":"ok"})";

// The answering threads: run each queued job.
class Answerers {
 public:
  Answerers() {
    for (int i = 0; i < kAnswerThreads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Answerers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Push(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Answerers& Pool() {
  static Answerers pool;
  return pool;
}

// A run stream whose driver answers every request at once, on an answering thread or inside the
// write.
class PlayedStream : public drvsvc::model::RunStream {
 public:
  PlayedStream(bool inline_answer) : inline_(inline_answer) {}
  RunRequest* table = nullptr;

 protected:
  void WriteMessage(const ::driver::RunRequest& msg) override {
    ::driver::RunResult answer;
    answer.set_request(msg.request());
    answer.set_message(kDoc);
    WriteDone(true);  // msg is released here
    if (inline_) {
      table->Result(std::move(answer));
    } else {
      Pool().Push([t = table, a = std::move(answer)]() mutable { t->Result(std::move(a)); });
    }
  }

 private:
  bool inline_;
};

struct Env {
  Driver drv;
  std::vector<std::string> ids;
};

Env& Drivers(int n, bool inline_answer) {
  static std::mutex mu;
  static std::map<std::pair<int, bool>, std::unique_ptr<Env>> envs;
  std::lock_guard lk(mu);
  auto& env = envs[{n, inline_answer}];
  if (!env) {
    env = std::make_unique<Env>();
    for (int i = 0; i < n; ++i) {
      std::string id = "instance-" + std::to_string(i);
      auto stream = std::make_shared<PlayedStream>(inline_answer);
      auto svc = env->drv.Service.AddRunStreamServer({"project", "modbus", "Modbus", id}, stream);
      stream->table = &svc->GetRunRequest();
      env->ids.push_back(id);
    }
  }
  return *env;
}

void RunSender(benchmark::State& state, bool inline_answer) {
  Env& env = Drivers(static_cast<int>(state.range(0)), inline_answer);
  std::mt19937 rnd(state.thread_index());
  kit::contextx::Context ctx;
  for (auto _ : state) {
    const auto& id = env.ids[rnd() % env.ids.size()];
    auto got = env.drv.GrpcRun(ctx, "project", id, "table", "device", "serial", "{}");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Sender(benchmark::State& state) { RunSender(state, false); }
void BM_SenderInline(benchmark::State& state) { RunSender(state, true); }

struct BareSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string answer;
};

void BareRoundTrip() {
  BareSlot slot;
  Pool().Push([&slot] {
    std::lock_guard lk(slot.mu);
    slot.answer = kDoc;
    slot.done = true;
    slot.cv.notify_one();
  });
  std::unique_lock lk(slot.mu);
  slot.cv.wait(lk, [&] { return slot.done; });
  benchmark::DoNotOptimize(slot.answer);
}

void BM_BareHandOff(benchmark::State& state) {
  Pool();
  for (auto _ : state) BareRoundTrip();
  state.SetItemsProcessed(state.iterations());
}

// The q-quantile of v (0.5: the median).
double Quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void BM_Paired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Env& env = Drivers(static_cast<int>(state.range(0)), false);
  std::mt19937 rnd(state.thread_index());
  kit::contextx::Context ctx;
  std::vector<double> bare, sender;
  for (auto _ : state) {
    auto t0 = Clock::now();
    BareRoundTrip();
    auto t1 = Clock::now();
    auto got = env.drv.GrpcRun(ctx, "project", env.ids[rnd() % env.ids.size()], "table", "device",
                               "serial", "{}");
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(got);
    bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    sender.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  using benchmark::Counter;
  for (double q : {0.1, 0.5}) {
    double b = Quantile(bare, q), s = Quantile(sender, q);
    std::string p = q < 0.5 ? "p10" : "p50";
    state.counters["bare_" + p + "_us"] = Counter(b, Counter::kAvgThreads);
    state.counters["sender_" + p + "_us"] = Counter(s, Counter::kAvgThreads);
    state.counters["ratio_" + p] = Counter(b > 0 ? s / b : 0, Counter::kAvgThreads);
  }
}

}  // namespace

// Drivers registered: 10, 1 000 and 10 000; callers: 1 and 64 threads.
void DriversAndThreads(benchmark::internal::Benchmark* b) {
  b->ArgName("drivers")->Arg(10)->Arg(1000)->Arg(10000)->Threads(1)->Threads(64)->UseRealTime();
}

BENCHMARK(BM_BareHandOff)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_Sender)->Apply(DriversAndThreads);
BENCHMARK(BM_Paired)->Apply(DriversAndThreads);
BENCHMARK(BM_SenderInline)->ArgName("drivers")->Arg(10)->Arg(10000)->UseRealTime();

BENCHMARK_MAIN();
