#include "outcome.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "errors.h"
#include "kova/kova.h"

namespace kova::client::detail {

std::optional<nlohmann::json> outcome_line(const std::string& text) {
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1)
    return std::nullopt;
  nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
  if (line.is_discarded() || !line.is_object()) return std::nullopt;
  return line;
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error failure(int status, const std::string& out, const std::string& err, const Options& options) {
  if (!out.empty()) return protocol_error("output on standard output with a failure", status);
  const auto line = outcome_line(err);
  if (!line || line->size() != 3 || !line->contains("ok") || (*line)["ok"] != false ||
      !line->contains("error") || !(*line)["error"].is_string() || !line->contains("errno") ||
      !(*line)["errno"].is_number_integer())
    return protocol_error("exit status " + std::to_string(status) + " without an error line",
                          status);
  const auto text = (*line)["error"].get<std::string>();
  const auto number = (*line)["errno"].get<long long>();
  Error error;
  error.exit_status = status;
  if (status == 1) {
    if (number != 0) return protocol_error("request error line with a nonzero errno", status);
    error.kind = ErrorKind::Rejected;
    error.message = text;
    return error;
  }
  const auto colon = text.find(": ");
  if (colon == std::string::npos || number <= 0 || number > 4095)
    return protocol_error("malformed system error line", status);
  error.kind = ErrorKind::SystemError;
  error.label = text.substr(0, colon);
  error.message = text.substr(colon + 2);
  error.error_number = static_cast<int>(number);
  // The launcher reports a failed chdir and a failed exec under one label;
  // the working directory tells them apart, looked at after the fact.
  if (error.label == "execvp" && (number == ENOENT || number == ENOTDIR)) {
    const bool cwd_missing = options.cwd && !is_directory(*options.cwd);
    error.kind = cwd_missing ? ErrorKind::CwdNotFound : ErrorKind::ProgramNotFound;
  }
  return error;
}

}  // namespace

Error failed(const Options& options, bool wait, int status, const Exchanged& got,
             const Received& handoff) {
  if (WIFSIGNALED(status)) {
    Error error = make_error(ErrorKind::LauncherSignaled,
                             "killed by signal " + std::to_string(WTERMSIG(status)));
    error.signal = WTERMSIG(status);
    return error;
  }
  const int code = WEXITSTATUS(status);
  if (code == 0) return protocol_error("exit status 0 without a success line", 0);
  if (code != 1 && code != 2)
    return protocol_error("unexpected exit status " + std::to_string(code), code);
  if (handoff.messages > 0)
    return protocol_error("descriptor handed over by a failing launcher", code);
  Error error = failure(code, got.out, got.err, options);
  if (error.kind == ErrorKind::ProgramNotFound) error.message = options.argv[0];
  if (error.kind == ErrorKind::CwdNotFound) error.message = *options.cwd;
  // The only members an older launcher does not know: everything else in
  // the request is the original protocol's.
  std::vector<const char*> newer;
  if (wait) newer.push_back("\"wait\"");
  if (!options.modes.empty()) newer.push_back("\"modes\"");
  if (options.width_px != 0) newer.push_back("\"width_px\"");
  if (options.height_px != 0) newer.push_back("\"height_px\"");
  if (!newer.empty() && error.kind == ErrorKind::Rejected && error.message == "unknown key") {
    std::string asked;
    for (std::size_t i = 0; i < newer.size(); ++i) {
      if (i > 0) asked += i + 1 == newer.size() ? " and " : ", ";
      asked += newer[i];
    }
    error.kind = ErrorKind::LauncherTooOld;
    error.message = "the launcher " + launcher_path(options.launcher) +
                    " is older than this client library: it answered \"unknown key\" to " +
                    asked + "; install a kova of version " KOVA_VERSION " or later";
  }
  return error;
}

int implied_status(const Exchanged& got) {
  if (!got.out.empty()) return 0;
  const auto line = outcome_line(got.err);
  if (!line || !line->contains("errno") || !(*line)["errno"].is_number_integer()) return -1;
  return W_EXITCODE((*line)["errno"] == 0 ? 1 : 2, 0);
}

}  // namespace kova::client::detail
