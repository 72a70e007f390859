// What the client tests' probe (client_probe.cpp) reports of the program it
// is: the line it writes on its terminal, parsed; and the options that
// start it (KOVA_CLIENT_PROBE names it).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kova/client.h"
#include "launcher_run.h"

namespace kova::test {

/// The probe through the launcher under test, bounded to 10 s.
inline kova::client::Options probe_options() {
  kova::client::Options options;
  options.launcher = kova_path();
  options.argv = {KOVA_CLIENT_PROBE};
  options.timeout = std::chrono::seconds(10);
  return options;
}

struct Probe {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;
  std::map<int, std::string> fds;
  std::string sig_blocked, sig_ignored;
  // cols rows xpixel ypixel; iflag oflag lflag c_cc; session, group and
  // foreground leader; the umask.
  std::vector<std::string> winsize, termios, session;
  std::string umask;
};

inline std::string unhex(const std::string& text) {
  if (text == "-") return "";
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

inline std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Parses the probe's line out of what came through the terminal.
inline std::optional<Probe> parse_probe(const std::string& output) {
  const auto start = output.find("ARGV");
  const auto end = output.find("|END");
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  std::map<std::string, std::vector<std::string>> parts;
  std::istringstream in(output.substr(start, end - start));
  for (std::string part; std::getline(in, part, '|');) {
    auto w = words(part);
    if (w.empty()) continue;
    const std::string key = w[0];
    parts[key] = std::vector<std::string>(w.begin() + 1, w.end());
  }
  Probe probe;
  for (const auto& a : parts["ARGV"]) probe.argv.push_back(unhex(a));
  probe.cwd = parts["CWD"].empty() ? "" : unhex(parts["CWD"][0]);
  for (const auto& e : parts["ENV"]) probe.env.push_back(unhex(e));
  for (const auto& f : parts["FDS"]) {
    const auto colon = f.find(':');
    probe.fds[std::stoi(f.substr(0, colon))] = f.substr(colon + 1);
  }
  if (parts["SIG"].size() == 2) {
    probe.sig_blocked = parts["SIG"][0];
    probe.sig_ignored = parts["SIG"][1];
  }
  probe.winsize = parts["WINSIZE"];
  probe.termios = parts["TERMIOS"];
  probe.session = parts["SESSION"];
  probe.umask = parts["UMASK"].empty() ? "" : parts["UMASK"][0];
  return probe;
}

}  // namespace kova::test
