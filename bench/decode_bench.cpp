// The API client's JSON reply decoder beside a plain parse of the same bytes.
// The decoder reads the body in 16 KiB pieces, as it comes off the network, finds
// where the object ends and parses it once; what it adds on top of the parse is
// the copy into its buffer and the scan for the end. The ratio of the two is
// printed after the table (target: under 1.2). BM_List is the whole of
// `list --json` after the network: body bytes, decoded, the computer records
// validated, and the output written (to a sink that keeps only its length);
// list/parse is printed beside decode/parse.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "internal/api/transport.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/output/output.hpp"
#include "platform/json/json.hpp"

namespace {

using namespace vorn;

// A realistic element of the computer list.
std::string computer_json(std::size_t i) {
  return "{\"id\":\"cmp_" + std::to_string(1000000 + i) + "\",\"slug\":\"box-" + std::to_string(i) +
         "\",\"status\":\"running\",\"created_at\":\"2025-01-01T00:00:00Z\",\"visibility\":\"private\","
         "\"network_policy\":{\"mode\":\"allowlist\",\"allowed_hosts\":[\"pypi.org\",\"github.com\"]},"
         "\"description\":\"build box \\\"" + std::to_string(i % 97) + "\\\" for the \\u00e9quipe\"}";
}

// {"computers":[...]} of at most `mib` MiB.
const std::string& list_body(int mib) {
  static std::map<int, std::string> bodies;
  auto& body = bodies[mib];
  if (!body.empty()) return body;
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  body = "{\"computers\":[";
  for (std::size_t i = 0;; ++i) {
    std::string next = computer_json(i);
    if (body.size() + next.size() + 3 > size) break;
    if (i > 0) body += ',';
    body += next;
  }
  body += "]}\n";
  return body;
}

// Hands the body out 16 KiB at a time, as the network does.
class PieceReader final : public io::Reader {
 public:
  explicit PieceReader(const std::string& data) : data_(data) {}
  Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), std::size_t{16384}, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

void BM_Parse(benchmark::State& state) {
  const std::string& body = list_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parse(body);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Decode(benchmark::State& state) {
  const std::string& body = list_body(static_cast<int>(state.range(0)));
  {
    // Both sides must do the same work: the whole list, decoded to the same value.
    PieceReader reader(body);
    auto v = api::detail::decode_json_response(reader, 200, api::kMaxJsonReply);
    auto want = json::parse(body);
    if (!v || !want || !(*v == *want)) {
      state.SkipWithError("the decoder's value differs from the parser's");
      return;
    }
    state.counters["computers"] = static_cast<double>(v->find("computers")->size());
  }
  for (auto _ : state) {
    PieceReader reader(body);
    auto v = api::detail::decode_json_response(reader, 200, api::kMaxJsonReply);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Counts what is written, keeping none of it.
class CountingWriter final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    bytes += data.size();
    return ok();
  }
  std::size_t bytes = 0;
};

// What the list command does with a reply once it has come.
Status list_json(const std::string& body, io::Writer& sink) {
  PieceReader reader(body);
  auto reply = api::detail::decode_json_response(reader, 200, api::kMaxJsonReply);
  if (!reply) return fail(reply.error());
  json::Value* member = reply->find("computers");
  auto computers = command::normalize_computers(member == nullptr ? json::Value() : std::move(*member),
                                                "response.computers");
  if (!computers) return fail(computers.error());
  json::Value fields = json::Value::map();
  fields.set("computers", json::Value::array(std::move(*computers)));
  output::Writer out(sink, sink, true);
  return out.fields(fields, {});
}

void BM_List(benchmark::State& state) {
  const std::string& body = list_body(static_cast<int>(state.range(0)));
  {
    // The output must be the reply itself, written back with its keys sorted.
    CountingWriter sink;
    if (auto st = list_json(body, sink); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    state.counters["output_bytes"] = static_cast<double>(sink.bytes);
  }
  for (auto _ : state) {
    CountingWriter sink;
    if (auto st = list_json(body, sink); !st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_Parse)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// The console table, and after it decode/parse per size: of the medians when
// the runs are repeated, of the single run otherwise.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && r.run_type != Run::RT_Iteration) continue;
      auto& slot = times_[r.run_name.function_name][std::stoi(r.run_name.args)];
      if (median || !slot.median) slot = {r.GetAdjustedRealTime(), median};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto [name, label] : {std::pair{"BM_Decode", "decode"}, std::pair{"BM_List", "list"}}) {
      auto& side = times_[name];
      for (const auto& [mib, parse] : times_["BM_Parse"]) {
        auto d = side.find(mib);
        if (d == side.end() || parse.time <= 0) continue;
        std::printf("%s/parse %2d MiB: %.2fx\n", label, mib, d->second.time / parse.time);
      }
    }
  }

 private:
  struct Time {
    double time = 0;
    bool median = false;
  };
  std::map<std::string, std::map<int, Time>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // glibc gives freed memory back to the system by thresholds that move with the
  // sizes it has seen, so whichever side runs first pays page faults the other
  // does not. Keeping everything it frees makes both run on the same heap.
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
