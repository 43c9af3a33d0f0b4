// Writing and reading a representative nested document with our Go-compatible layer and with
// nlohmann's own dump/parse, in the same run.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kit/json/json.h"

namespace {

// One measured point; each KIT_FIELD binds a member to its JSON key. Quality carries omitempty,
// and MakeDevices sets it to 0 on every even t, so half the tags take the omitempty path.
struct Tag {
  std::string ID;
  std::string Name;
  double Value = 0;
  int64_t Quality = 0;
  bool Writable = false;
  KIT_FIELDS(Tag, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Value, "value"),
             KIT_FIELD(Quality, "quality", kit::json::omitempty), KIT_FIELD(Writable, "writable"))
};

struct Device {
  std::string ID;
  std::string Name;
  std::string Description;
  std::vector<Tag> Tags;
  // Free-form values, so the typed records carry arbitrary JSON as well as fixed fields.
  std::map<std::string, nlohmann::json> Settings;
  KIT_FIELDS(Device, KIT_FIELD(ID, "id"), KIT_FIELD(Name, "name"), KIT_FIELD(Description, "description"),
             KIT_FIELD(Tags, "tags"), KIT_FIELD(Settings, "settings", kit::json::omitempty))
};

// 12 devices x (4 fields + 6 tags x 5 fields + 6 settings) = about 480 values.
std::vector<Device> MakeDevices() {
  std::vector<Device> devices;
  for (int d = 0; d < 12; ++d) {
    Device dev;
    dev.ID = "64b7c0e3a1b2c3d4e5f607" + std::to_string(10 + d);
    // Names and descriptions mix non-ASCII text, quotes, angle brackets, ampersands, newlines and
    // tabs so that the writers' string escaping is part of what is timed.
    dev.Name = "设备-" + std::to_string(d) + " <PLC & \"line\">";
    dev.Description = "Temperature/pressure unit\n\tfloor " + std::to_string(d) + " — ok & <ready>";
    for (int t = 0; t < 6; ++t) {
      Tag tag;
      tag.ID = "tag" + std::to_string(d * 10 + t);
      tag.Name = "测点 " + std::to_string(t) + " \"raw\" <v>";
      // For d=1, t=1 this is 12.5 + 0.333… + 1e-7, a double that takes many digits to print
      // exactly.
      tag.Value = 12.5 * d + t / 3.0 + 1e-7 * t;
      tag.Quality = t % 2 ? 192 : 0;
      tag.Writable = t % 3 == 0;
      dev.Tags.push_back(tag);
    }
    // scale runs from 1e21 to 1.2e22, far past the int64 range, and path holds backslashes that
    // must be escaped.
    dev.Settings = {{"ip", "192.168.1." + std::to_string(d)},
                    {"port", 502 + d},
                    {"timeout", 1.5},
                    {"enabled", d % 2 == 0},
                    {"scale", 1e21 * (d + 1)},
                    {"path", "C:\\data\\dev" + std::to_string(d)}};
    devices.push_back(std::move(dev));
  }
  return devices;
}

const nlohmann::json& Doc() {
  // Built once on first call, so every write benchmark works on the same document.
  static const nlohmann::json doc = [] {
    nlohmann::json j = nlohmann::json::object();
    j["devices"] = kit::json::ToValue(MakeDevices());
    j["project"] = "default";
    j["count"] = 12;
    return kit::json::Parse(kit::json::Marshal(j));  // numbers as doubles, as read from a peer
  }();
  return doc;
}

const std::string& Text() {
  // Produced by our writer; both plain read benchmarks parse exactly these bytes, so the two
  // parsers see identical input.
  static const std::string text = kit::json::Marshal(Doc());
  return text;
}

void BM_Write_Ours(benchmark::State& state) {
  const auto& doc = Doc();
  size_t bytes = 0;
  // Bytes are summed from each actual output, so SetBytesProcessed reports real written
  // throughput.
  for (auto _ : state) {
    std::string s = kit::json::Marshal(doc);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Write_Nlohmann(benchmark::State& state) {
  const auto& doc = Doc();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = doc.dump();
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Write_OursRecords(benchmark::State& state) {
  // Marshals the typed structs directly, with no intermediate JSON value, for comparison with
  // BM_Write_Ours.
  const auto devices = MakeDevices();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = kit::json::Marshal(devices);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Read_Ours(benchmark::State& state) {
  const auto& text = Text();
  for (auto _ : state) {
    nlohmann::json v = kit::json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  // The input never changes, so bytes are iterations times the text length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Read_Nlohmann(benchmark::State& state) {
  const auto& text = Text();
  for (auto _ : state) {
    nlohmann::json v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Read_OursRecords(benchmark::State& state) {
  const auto& text = Text();
  for (auto _ : state) {
    // A fresh holder each pass means decoding includes allocating new vectors, not refilling last
    // pass's.
    struct {
      std::vector<Device> devices;
    } holder;
    nlohmann::json v = kit::json::Parse(text, {true});
    // Only the "devices" member is mapped; project and count are parsed but left unused.
    kit::json::FromValue(v["devices"], holder.devices);
    benchmark::DoNotOptimize(holder.devices);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Write_Ours);
BENCHMARK(BM_Write_Nlohmann);
BENCHMARK(BM_Write_OursRecords);
BENCHMARK(BM_Read_Ours);
BENCHMARK(BM_Read_Nlohmann);
BENCHMARK(BM_Read_OursRecords);

}  // namespace

// Supplies main, which reads the benchmark flags and runs all six registrations above.
BENCHMARK_MAIN();
