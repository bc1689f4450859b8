/*
 * Reads the endpoint file and checks the program's own executable in a pool job, while a loop on
 * the calling thread waits for the job or a timer, whichever comes first. The outcome becomes one
 * JSON line, and the status is 0 only when the read, the self-check and the write of the line all
 * succeeded. A port can stand beside a failure, when the read worked and the self-check did not. A
 * late job is not stopped, so what it uses must not depend on the waiting caller.
 */
#include "cli/endpoint_cmd.h"

#include <chrono>
#include <memory>
#include <optional>

#include "base/json_text.h"
#include "base/platform/executable.h"
#include "base/pool.h"
#include "cli/build_namespace.h"
#include "cli/flags.h"
#include "endpoint/error.h"

namespace qm::cli {
namespace {

constexpr auto kEndpointLimit = std::chrono::seconds(5);

// Starts with a comma, so the line must already hold a member. The name is written without
// escaping and has to be a plain literal; an empty value adds nothing.
void AppendMember(std::string& line, const char* name, const std::string& value) {
  if (value.empty()) return;
  line += ",\"";
  line += name;
  line += "\":";
  json::AppendString(line, value, true);
}

}  // namespace

std::string startedName(std::string_view program, std::string_view executable) {
  // A backslash counts as a separator too, so "C:\q\quorbit-mcp" is kept as it was typed, while a
  // bare "quorbit-mcp" gives way to the executable's path.
  if (program.find_first_of("/\\") != std::string_view::npos) return std::string(program);
  return std::string(executable);
}

Error checkSelf(const endpoint::File& f) {
  Result<std::string> executable = platform::ExecutablePath();
  // Not knowing the executable is a refusal, not a pass: the check fails closed.
  if (!executable.ok()) {
    return endpoint::Refuse(endpoint::kDenied, "",
                            "the forwarder can't tell which file it runs: " + executable.error().Text());
  }
  return f.CheckExecutable(startedName(platform::ProgramName(), *executable), *executable);
}

namespace {

// The probe's result, or nothing when it is late; it is left to itself then.
Task<std::optional<PortCheck>> Probe(std::function<PortCheck()> probe, Duration limit) {
  auto job = Job<PortCheck>::Start(Lane::stream, std::move(probe));
  Timer timer(limit);
  // Select gives the position of the event that came first: 0 for the job, 1 for the timer.
  size_t event = co_await Select(On(job->done()), On(timer.signal()));
  if (event != 0) co_return std::nullopt;
  co_return std::move(job->result());
}

}  // namespace

int reportEndpoint(std::function<PortCheck()> probe, Duration limit, ByteWriter& out) {
  Loop loop;
  std::optional<PortCheck> got = loop.Run(Probe(std::move(probe), limit));
  PortCheck result;
  if (got) {
    result = std::move(*got);
  } else {
    result.err = endpoint::Refuse(endpoint::kUnreachable, "", "the endpoint file did not answer in time");
  }

  bool ok = !result.err;
  std::string line = ok ? "{\"ok\":true" : "{\"ok\":false";
  // Port 0 means the read gave none, so the member is left out.
  if (result.port != 0) line += ",\"port\":" + std::to_string(result.port);
  if (!ok) {
    endpoint::Error record = endpoint::Extract(result.err);
    std::string rule = record.Rule;
    // A record without a rule reports the text of its cause instead, such as "the home directory
    // is unknown".
    if (rule.empty() && record.Err) rule = record.Err.Text();
    AppendMember(line, "reason", record.Reason);
    AppendMember(line, "path", record.Path);
    AppendMember(line, "rule", rule);
  }
  line += "}\n";
  // A report nobody received is no success.
  if (out.Write(line.data(), line.size())) return 1;
  return ok ? 0 : 1;
}

int endpointCmd(const std::vector<std::string>& args, ByteWriter& out, ByteWriter& err) {
  FlagSet flags;
  if (!flags.parse(args, err)) return 2;
  if (!flags.rest().empty()) return 2;
  // Shared with the probe by value, because a late probe goes on using the file after this
  // function has returned.
  auto file = std::make_shared<endpoint::File>(endpoint::Open(Namespace()));
  return reportEndpoint(
      [file] {
        PortCheck check;
        Result<int> port = file->Read(Context::Background());
        if (!port.ok()) {
          check.err = port.error();
          return check;
        }
        // Stored before the self-check, so that a refusal there still reports the port.
        check.port = *port;
        check.err = checkSelf(*file);
        return check;
      },
      kEndpointLimit, out);
}

}  // namespace qm::cli
