// kova-parse-bench: the request reader on documents of growing size, up to
// the largest accepted request (65535 bytes). Reports bytes per second and
// fits the cost against the size, which should come out linear.
//
// Each iteration parses one document into a fresh Request and then frees
// the Request's strings, as one run of the launcher does.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request_reader.h"

// The reader ends the process through these; every document here is valid,
// so reaching them means the benchmark measures the wrong thing.
namespace kova {
void die_bad_request(const char* message) {
  std::fprintf(stderr, "parse-bench: document rejected: %s\n", message);
  std::abort();
}
void die_syscall(const char* label) {
  std::fprintf(stderr, "parse-bench: %s: %s\n", label, std::strerror(errno));
  std::abort();
}
}  // namespace kova

namespace {

constexpr std::size_t kLargest = kova::MAX_REQUEST_BYTES - 1;

// Ends `doc` with `tail`, padding with white space between the members
// (which the reader skips byte by byte) to exactly `size` bytes.
std::string finish(std::string doc, const std::string& tail, std::size_t size) {
  if (doc.size() + tail.size() < size) doc.append(size - doc.size() - tail.size(), ' ');
  doc += tail;
  return doc;
}

// A body of `n` plain bytes.
std::string plain(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// A body of about `n` bytes that is all escapes: every item is one.
std::string escaped(std::size_t n) {
  static const char* const kEscapes[] = {"\\n", "\\t", "\\\"", "\\\\", "\\/", "\\u0041", "\\r"};
  std::string s;
  for (std::size_t i = 0; s.size() + 6 <= n; ++i) s += kEscapes[i % 7];
  return s;
}

// One long argv string filling the document.
std::string long_plain(std::size_t size) {
  const std::string head = "{\"argv\":[\"/bin/true\",\"";
  const std::string tail = "\"]}";
  return head + plain(size - head.size() - tail.size()) + tail;
}

std::string long_escaped(std::size_t size) {
  const std::string head = "{\"argv\":[\"/bin/true\",\"";
  const std::string tail = "\"]}";
  return finish(head + escaped(size - head.size() - tail.size()) + "\"]", "}", size);
}

// 64 argv strings sharing the document.
std::string many_args(std::size_t size) {
  constexpr std::size_t kArgs = kova::MAX_ARGV;
  const std::size_t each = (size - 16) / kArgs - 3;
  std::string doc = "{\"argv\":[";
  for (std::size_t i = 0; i < kArgs; ++i) {
    if (i > 0) doc += ',';
    doc += '"' + plain(each) + '"';
  }
  doc += ']';
  return finish(doc, "}", size);
}

// 256 env entries sharing the document, names and values.
std::string many_env(std::size_t size) {
  constexpr std::size_t kEntries = kova::MAX_ENV;
  const std::size_t each = (size - 40) / kEntries - 6;
  std::string doc = "{\"argv\":[\"/bin/true\"],\"env\":{";
  for (std::size_t i = 0; i < kEntries; ++i) {
    if (i > 0) doc += ',';
    const std::string name = "V" + std::to_string(i);
    doc += '"' + name + "\":\"" + plain(each - name.size()) + '"';
  }
  doc += '}';
  return finish(doc, "}", size);
}

// A small request spread out with white space of all four kinds.
std::string spread_out(std::size_t size) {
  const std::string head = "{\"argv\":[\"/bin/true\"]";
  std::string doc = head;
  static const char kSpace[] = {' ', '\t', '\r', '\n'};
  for (std::size_t i = 0; doc.size() + 1 < size; ++i) doc += kSpace[i % 4];
  return doc + "}";
}

void release(kova::Request& req) {
  for (int i = 0; i < req.argc; ++i) std::free(req.argv[i]);
  for (int i = 0; i < req.envc; ++i) std::free(req.env[i]);
  std::free(req.cwd);
}

template <std::string (*Make)(std::size_t)>
void parse(benchmark::State& state) {
  const std::string doc = Make(static_cast<std::size_t>(state.range(0)));
  if (doc.size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("the document does not have the asked size");
    return;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(doc.data());
  for (auto _ : state) {
    kova::Request req{};
    req.cols = kova::DEFAULT_COLS;
    req.rows = kova::DEFAULT_ROWS;
    kova::Cursor c{bytes, doc.size(), 0};
    kova::parse_request(req, c);
    benchmark::DoNotOptimize(req.argv[0]);
    benchmark::ClobberMemory();
    release(req);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
  state.SetComplexityN(static_cast<std::int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

// Sizes from `first` up to the largest request, doubling.
template <std::int64_t first>
void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n = first; n < static_cast<std::int64_t>(kLargest); n *= 2) b->Arg(n);
  b->Arg(static_cast<std::int64_t>(kLargest));
  b->Complexity(benchmark::oN);
}

BENCHMARK(parse<long_plain>)->Name("parse/long_plain_string")->Apply(sizes<1024>);
BENCHMARK(parse<long_escaped>)->Name("parse/escape_heavy_string")->Apply(sizes<1024>);
BENCHMARK(parse<many_args>)->Name("parse/64_arguments")->Apply(sizes<1024>);
BENCHMARK(parse<spread_out>)->Name("parse/white_space")->Apply(sizes<1024>);
// 256 entries need about 3 KiB at the least.
BENCHMARK(parse<many_env>)->Name("parse/256_env_entries")->Apply(sizes<4096>);

}  // namespace

BENCHMARK_MAIN();
