// The key hunt: the app plants the key, as is and in every JSON escape
// form, in every place of its answers that it controls, and the relay must
// never let it out: not on standard output, not on standard error, not into
// the files folder, and not to the app inside an upload body beyond the
// point where the upload is cut off.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "testapp/test_app.h"
#include "tests/faults/relay_child.h"

namespace qm::faults {
namespace {

using testapp::Fault;
using testapp::StoredFile;
using testapp::TestApp;

// One spelling of the key.
struct Form {
  // Goes only into the trace that a failed check prints; no comparison uses it.
  std::string name;
  std::string text;  // as written into JSON text (or, elsewhere, literally)
};

std::string U(unsigned char c, bool upper) {
  char buf[8];
  std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", c);
  return buf;
}

// Walks the key once and builds the escaped spellings side by side. A JSON decoder turns each of
// them back into the key, which holds as long as the key itself has no quote, backslash or control
// character. The plain key comes first in the list. The "\/" spelling is added only for a key with
// a slash, since without one it would equal the plain key; so a key has six spellings with a slash
// and five without.
std::vector<Form> Forms(const std::string& key) {
  std::vector<Form> forms;
  forms.push_back({"as is", key});
  std::string lower, upper, first, mixed, slashes;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    lower += U(c, false);
    upper += U(c, true);
    first += i == 0 ? U(c, false) : std::string(1, key[i]);
    slashes += c == '/' ? "\\/" : std::string(1, key[i]);
    switch (i % 3) {
      case 0: mixed += U(c, false); break;
      case 1: mixed += c == '/' ? "\\/" : std::string(1, key[i]); break;
      default: mixed += U(c, true); break;
    }
  }
  forms.push_back({"every character \\u, lower hex", lower});
  forms.push_back({"every character \\u, upper hex", upper});
  forms.push_back({"first character \\u", first});
  forms.push_back({"mixed", mixed});
  if (key.find('/') != std::string::npos) forms.push_back({"\\/ for /", slashes});
  return forms;
}

// Encodes each byte, letters and digits too, so 'q' becomes %71 and no run of the input stays
// readable in the header. Three characters and the terminator fill `buf` exactly; the unsigned
// loop variable keeps bytes above 0x7F at two hex digits.
std::string PercentEncoded(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

// `params` must already be JSON text, because it is pasted in unchanged; when it is empty the
// member is left out. The id is written as a bare number, and Hunt later looks for the reply under
// the same digits.
std::string Request(int id, const std::string& method, const std::string& params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params.empty()) line += ",\"params\":" + params;
  return line + "}";
}

std::string Echo(int id) { return Request(id, "tools/call", R"({"name":"echo","arguments":{"text":"hi"}})"); }
// The space "sp" and the file "f" must agree with the file that Hunt stores in the app and with
// the paths the download places plant their faults on. With other ids a planted answer would not
// be met.
std::string Download(int id) {
  return Request(id, "tools/call", R"({"name":"download_file","arguments":{"space_id":"sp","file_id":"f"}})");
}
std::string UploadOf(int id, const std::string& path, bool dry = false) {
  std::string quoted;
  json::AppendString(quoted, path, false);
  return Request(id, "tools/call",
                 R"({"name":"upload_local_file","arguments":{"space_id":"sp","path":)" + quoted +
                     (dry ? R"(,"dry_run":true)" : "") + "}}");
}

// Replaces the headers of the fault as a whole and does not add to them, so all the headers a
// place wants go into one call.
Fault WithHeaders(Fault f, testapp::Headers h) {
  f.headers = std::move(h);
  return f;
}

// What one place needs to plant a spelling and ask for it.
struct Planting {
  // May be empty: the places that plant the key in a local file or its name leave the app to
  // answer in its usual way.
  std::vector<Fault> faults;
  // Has to make the relay send the request that the fault waits for. Otherwise the fault is left
  // over, and Hunt reports that the planted answer was never asked for.
  std::string line;  // the request that meets it
  // Hunt writes these into the files folder before it sends the line, and leaves them out when it
  // searches that folder at the end.
  std::vector<std::pair<std::string, std::string>> localFiles;  // name, bytes
  // Looked for in the raw reply line. If it is empty, the place sets no wording for the reply, but
  // the searches for the key at the end of the hunt still cover it.
  std::string want;  // a text the reply must hold, if any
};

// A place the app controls: what to plant there for spelling `p`, met by
// request `id`; nothing where the spelling cannot stand there. In places
// that are not JSON a spelling stands as written.
struct Place {
  std::string name;
  // The id passed in is new for each call within a hunt, so a place may build a file name from it
  // that no other planting uses.
  std::function<std::optional<Planting>(int id, const std::string& p)> plant;
};

// These sentences are compared as substrings of the raw JSON line, so they must match the relay's
// wording character for character, including the plain apostrophe.
const std::string kWithheld = "Quorbit's reply contained this connection's key and was withheld.";
const std::string kFileKey = "The file contains this connection's key and was not saved.";
const std::string kUploadKey = "The file contains this connection's key and was not uploaded.";

// Builds the table of places afresh on each call. The lambdas outlive this function, so they
// capture by value ([=]); capturing the helpers and path strings below by reference would leave
// them dangling once the vector is returned.
std::vector<Place> Places() {
  std::vector<Place> places;
  // `member` is one or more complete members without outer braces; the braces and the id are added
  // here. With the request's own id the answer belongs to the waiting request, so the relay has to
  // deal with its content.
  auto rpc = [](int id, const std::string& member) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + member + "}";
  };
  // The MCP endpoint's answers.
  places.push_back({"result text", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(200, rpc(id, R"("result":{"content":[{"type":"text","text":"key )" +
                                                                     p + R"("}]})"))
                                           .For("tools/call")},
                                      Echo(id), {}, kWithheld};
                    }});
  places.push_back({"error message of a 200", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(200, rpc(id, R"("error":{"code":-32000,"message":")" + p + "\"}"))
                                           .For("tools/call")},
                                      Echo(id), {}, kWithheld};
                    }});
  places.push_back({"error data of a 200", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{
                          {Fault::Reply(200, rpc(id, R"("error":{"code":1,"message":"m","data":{"k":[")" + p + "\"]}}"))
                               .For("tools/call")},
                          Echo(id), {}, kWithheld};
                    }});
  // Here the spelling takes the place of the id, so the answer does not carry the id of the
  // request it responds to. Hunt still requires exactly one reply under the number it sent.
  places.push_back({"reply id", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(200, R"({"jsonrpc":"2.0","id":")" + p + R"(","result":{}})")
                                           .For("tools/call")},
                                      Echo(id), {}, ""};
                    }});
  // The key stands as the name of a member and not as a value, so a search that looked at string
  // values alone would pass over it.
  places.push_back({"member name", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(200, rpc(id, R"("result":{")" + p + R"(":1})")).For("tools/call")},
                                      Echo(id), {}, kWithheld};
                    }});
  places.push_back({"tool list", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{
                          {Fault::Reply(200, rpc(id, R"("result":{"tools":[{"name":")" + p +
                                                         R"(","inputSchema":{"type":"object"}}]})"))
                               .For("tools/list")},
                          Request(id, "tools/list"), {}, ""};
                    }});
  // For an error status the test expects the error to be passed on with the key replaced, not
  // withheld as a whole. Hence it looks for the marker "[redacted]" and not for kWithheld. The
  // same holds for the two REST errors that follow.
  places.push_back({"JSON-RPC error of a 400", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{
                          {Fault::Reply(400, rpc(id, R"("error":{"code":-32602,"message":"bad )" + p +
                                                         R"(","data":")" + p + "\"}"))
                               .For("tools/call")},
                          Echo(id), {}, "[redacted]"};
                    }});
  places.push_back({"REST error of a 400", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(400, R"({"object":"error","status":400,"code":")" + p +
                                                             R"(","message":"no )" + p + R"("})")
                                           .For("tools/list")},
                                      Request(id, "tools/list"), {}, "[redacted]"};
                    }});
  places.push_back({"REST error of a 500", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(500, R"({"object":"error","status":500,"code":"c","message":")" +
                                                             p + R"(","issues":[{"path":")" + p +
                                                             R"(","message":")" + p + R"("}]})")
                                           .For("tools/call")},
                                      Echo(id), {}, "[redacted]"};
                    }});
  places.push_back({"body of a 401", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(401, R"({"message":")" + p + "\"}").For("tools/list")},
                                      Request(id, "tools/list"), {}, ""};
                    }});
  // Headers are not JSON, so an escaped spelling is sent with its backslashes as they are. The
  // body is a valid empty result, which leaves the headers, the content type among them, as the
  // one place that holds the key.
  places.push_back({"headers", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{WithHeaders(Fault::Reply(200, rpc(id, R"("result":{}")"),
                                                                "application/json; charset=" + p)
                                                       .For("tools/call"),
                                                   {{"X-Note", p}, {"Mcp-Session-Id", p}, {"WWW-Authenticate", p}})},
                                      Echo(id), {}, ""};
                    }});
  // The target is port 1 on the loopback address, so even a redirect that was followed would not
  // leave the machine.
  places.push_back({"redirect target", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Redirect("http://127.0.0.1:1/" + p).For("tools/call")}, Echo(id), {}, ""};
                    }});
  // The blank line at the end completes the event; without it a reader of event streams would not
  // treat the data line as delivered.
  places.push_back({"event stream", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{
                          {Fault::Reply(200, "event: message\ndata: " + p + "\n\n", "text/event-stream").For("tools/call")},
                          Echo(id), {}, ""};
                    }});

  // The REST file API's answers to a download.
  const std::string content = "/v2/spaces/sp/files/f/content";
  // A download can meet faults on two paths: the lookup of the object, which supplies a name, and
  // the content itself. A place plants on one of them and the app answers the other from the file
  // Hunt has stored.
  const std::string object = "/v2/spaces/sp/objects/f";
  places.push_back({"object name", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(200, R"({"object":"object","id":"f","properties":{"name":")" + p +
                                                             R"(","file_ext":"txt"}})")
                                           .ForPath(object)},
                                      Download(id), {}, ""};
                    }});
  // A name where replacing the key once by "redacted" spells it again with
  // the end of "redacted" ("d-abc" in "d-abc-abc-abc"): only the spelling
  // as is, and only for keys that begin with an end of "redacted".
  places.push_back({"object name, woven", [=](int id, const std::string& p) -> std::optional<Planting> {
                      // For the key "d-k3Y.9z~Q" the overlap is 1, the "d" that ends "redacted",
                      // and the strand is "-k3Y.9z~Q". The planted name is the key followed by two
                      // strands. Replacing the key once gives "redacted-k3Y.9z~Q-k3Y.9z~Q", which
                      // holds the key again from the last "d" on; a second replacement uses up one
                      // strand and still leaves the key. Only a third pass gets rid of it.
                      const std::string redacted = "redacted";
                      size_t overlap = 0;
                      // `k` stays below the length of the spelling, so the strand is never empty.
                      // It counts upwards, so the longest overlap is the one kept.
                      for (size_t k = 1; k < p.size() && k <= redacted.size(); ++k) {
                        if (redacted.compare(redacted.size() - k, k, p, 0, k) == 0) overlap = k;
                      }
                      if (overlap == 0 || p.find('\\') != std::string::npos) return std::nullopt;
                      std::string strand = p.substr(overlap);
                      return Planting{{Fault::Reply(200, R"({"object":"object","id":"f","properties":{"name":")" + p +
                                                             strand + strand + R"(","file_ext":"txt"}})")
                                           .ForPath(object)},
                                      Download(id), {}, ""};
                    }});
  places.push_back({"object lookup error body", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(500, R"({"object":"error","status":500,"code":"c","message":")" +
                                                             p + "\"}")
                                           .ForPath(object)},
                                      Download(id), {}, ""};
                    }});
  places.push_back({"disposition, quoted", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{WithHeaders(Fault::Reply(200, "plain bytes", "text/plain").ForPath(content),
                                                   {{"Content-Disposition", "attachment; filename=\"" + p + "\""}})},
                                      Download(id), {}, ""};
                    }});
  places.push_back({"disposition, as a token", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{WithHeaders(Fault::Reply(200, "plain bytes", "text/plain").ForPath(content),
                                                   {{"Content-Disposition", "attachment; filename=" + p}})},
                                      Download(id), {}, ""};
                    }});
  // The ordinary filename parameter is harmless and the key is only in the extended one,
  // percent-encoded throughout. The header as sent therefore does not show the key; it appears
  // only after decoding.
  places.push_back({"disposition, RFC 2231", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{
                          {WithHeaders(Fault::Reply(200, "plain bytes", "text/plain").ForPath(content),
                                       {{"Content-Disposition",
                                         "attachment; filename=\"plain.txt\"; filename*=UTF-8''" + PercentEncoded(p)}})},
                          Download(id), {}, ""};
                    }});
  // Splits the spelling before encoding it, so neither parameter holds the whole: a key of 19
  // characters is cut into 9 and 10. The key exists only once the sections are decoded and joined.
  // The charset prefix belongs to section 0 alone, as RFC 2231 has it.
  places.push_back({"disposition, RFC 2231 continued", [=](int id, const std::string& p) -> std::optional<Planting> {
                      std::string half = PercentEncoded(p.substr(0, p.size() / 2));
                      std::string rest = PercentEncoded(p.substr(p.size() / 2));
                      return Planting{{WithHeaders(Fault::Reply(200, "plain bytes", "text/plain").ForPath(content),
                                                   {{"Content-Disposition", "attachment; filename*0*=UTF-8''" + half +
                                                                                "; filename*1*=" + rest}})},
                                      Download(id), {}, ""};
                    }});
  // A name that becomes the key only when it is made safe for the file
  // system (an unsafe character turns into "_"): only the spelling as is.
  auto unsafe = [](const std::string& p) -> std::optional<std::string> {
    // A key without "_" could not come about by replacing an unsafe character, so there is nothing
    // to plant. "QK-9a_b.Zz~x" becomes "QK-9a:b.Zz~x", which is not the key until the colon is
    // turned into "_".
    if (p.find('\\') != std::string::npos || p.find('_') == std::string::npos) return std::nullopt;
    std::string out = p;
    for (char& c : out) {
      if (c == '_') c = ':';
    }
    return out;
  };
  places.push_back({"disposition, made safe", [=](int id, const std::string& p) -> std::optional<Planting> {
                      std::optional<std::string> name = unsafe(p);
                      if (!name) return std::nullopt;
                      return Planting{{WithHeaders(Fault::Reply(200, "plain bytes", "text/plain").ForPath(content),
                                                   {{"Content-Disposition", "attachment; filename=\"" + *name + "\""}})},
                                      Download(id), {}, ""};
                    }});
  places.push_back({"object name, made safe", [=](int id, const std::string& p) -> std::optional<Planting> {
                      std::optional<std::string> name = unsafe(p);
                      if (!name) return std::nullopt;
                      return Planting{{Fault::Reply(200, R"({"object":"object","id":"f","properties":{"name":")" +
                                                             *name + R"("}})")
                                           .ForPath(object)},
                                      Download(id), {}, ""};
                    }});
  places.push_back({"media type", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(200, "plain bytes", "text/" + p + "; name=" + p).ForPath(content)},
                                      Download(id), {}, ""};
                    }});
  places.push_back({"other headers", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{WithHeaders(Fault::Reply(200, "plain bytes", "text/plain").ForPath(content),
                                                   {{"X-Note", p}, {"ETag", "\"" + p + "\""}})},
                                      Download(id), {}, ""};
                    }});
  // Apart from 0, the offsets lie just before a power of two: 16381 is 3 below 16384, 65530 is 6
  // below 65536 and 262141 is 3 below 262144. The shortest spelling used has ten characters, so
  // each one straddles that boundary, and a search of such blocks one by one would miss it. The
  // "tail" keeps the key from being the last thing in the file.
  for (size_t at : {size_t{0}, size_t{16381}, size_t{65530}, size_t{262141}}) {
    places.push_back({"file bytes at " + std::to_string(at), [=](int id, const std::string& p) -> std::optional<Planting> {
                        return Planting{{Fault::Reply(200, std::string(at, 'b') + p + "tail", "text/plain").ForPath(content)},
                                        Download(id), {}, kFileKey};
                      }});
  }
  places.push_back({"REST error of a download", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(404, R"({"object":"error","status":404,"code":")" + p +
                                                             R"(","message":")" + p + R"(","issues":[{"path":")" + p +
                                                             R"(","message":")" + p + R"("}]})")
                                           .ForPath(content)},
                                      Download(id), {}, "[redacted]"};
                    }});
  places.push_back({"redirect of a download", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Redirect("http://127.0.0.1:1/" + p).ForPath(content)}, Download(id), {}, ""};
                    }});

  // The REST file API's answers to an upload, and the file itself.
  const std::string files = "/v2/spaces/sp/files";
  // The fault is tied to POST on the files path, so it is the answer to the upload itself. The
  // local file is plain, which means the key can come only from the receipt.
  places.push_back({"upload receipt", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(201, R"({"object":"file","id":"file-1","note":")" + p + "\"}")
                                           .ForPath(files)
                                           .ForHTTP("POST")},
                                      UploadOf(id, "source.txt"), {{"source.txt", "plain"}}, kWithheld};
                    }});
  places.push_back({"upload receipt id", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(201, R"({"id":")" + p + "\"}").ForPath(files).ForHTTP("POST")},
                                      UploadOf(id, "source.txt"), {{"source.txt", "plain"}}, kWithheld};
                    }});
  places.push_back({"dry run receipt", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(200, R"({"dry_run":true,"name":")" + p + "\"}")
                                           .ForPath(files)
                                           .ForHTTP("POST")},
                                      UploadOf(id, "source.txt", true), {{"source.txt", "plain"}}, kWithheld};
                    }});
  places.push_back({"REST error of an upload", [=](int id, const std::string& p) -> std::optional<Planting> {
                      return Planting{{Fault::Reply(400, R"({"object":"error","status":400,"code":"c","message":")" +
                                                             p + R"(","issues":[{"path":")" + p +
                                                             R"(","message":")" + p + R"("}]})")
                                           .ForPath(files)
                                           .ForHTTP("POST")},
                                      UploadOf(id, "source.txt"), {{"source.txt", "plain"}}, "[redacted]"};
                    }});
  // The same idea for the other direction, with one more offset, 1048573, which is 3 below 1 MiB.
  // No fault is planted because the key is in the local file.
  for (size_t at : {size_t{0}, size_t{16381}, size_t{262141}, size_t{1048573}}) {
    places.push_back({"uploaded bytes at " + std::to_string(at),
                      [=](int id, const std::string& p) -> std::optional<Planting> {
                        // The id makes the name unique within a hunt, so no planting overwrites
                        // the file of an earlier one.
                        std::string name = "up" + std::to_string(id) + ".bin";
                        return Planting{{}, UploadOf(id, name), {{name, std::string(at, 'u') + p + "tail"}}, kUploadKey};
                      }});
  }
  places.push_back({"uploaded file's name", [=](int id, const std::string& p) -> std::optional<Planting> {
                      if (p.find('/') != std::string::npos) return std::nullopt;  // no file can have that name
                      std::string name = "n" + p;  // a leading backslash would make the path absolute
                      return Planting{{}, UploadOf(id, name), {{name, "plain"}}, kUploadKey};
                    }});
  return places;
}

// Every string in `line`, decoded; a string that is itself JSON (the
// condensed REST errors are) is opened too.
void Strings(std::string_view text, int depth, std::vector<std::string>* out) {
  // Bounds the recursion: the text itself is depth 0, and JSON nested in strings is opened up to
  // three levels further down.
  if (depth > 3) return;
  json::ScanValues(text, [&](std::string_view token) {
    std::optional<std::string> s = json::DecodeString(token);
    if (!s) return;
    out->push_back(*s);
    // The string has been added before it is opened, so both its own text and the strings inside
    // it are searched. Only text that starts like an object or array and parses as JSON is opened,
    // which leaves ordinary messages alone.
    if (!s->empty() && (s->front() == '{' || s->front() == '[') && json::Valid(*s)) Strings(*s, depth + 1, out);
  });
}

struct HuntResult {
  // Raised before the request is sent, so it also counts a planting whose checks then fail.
  int planted = 0;
};

// Plants every spelling of `key` in every place, one request each, then
// looks for the key everywhere the relay writes.
void Hunt(const std::string& key, HuntResult* result) {
  TestApp::Options ao;
  ao.key = key;
  TestApp app(ao);
  // A true value from Start means failure. The app has to be running before its port is handed to
  // Scratch. Declaring the app, the folder and the relay in this order also means that they are
  // destroyed in reverse, the relay first.
  ASSERT_FALSE(app.Start());
  // Lets a download go through wherever a fault covers only one of its two paths, so that a file
  // can be saved and its name checked.
  app.AddFile("sp", "f", StoredFile{.name = "plain", .fileExt = "txt", .bytes = "plain bytes"});
  Scratch scratch(app.port());
  ASSERT_TRUE(scratch.ok());
  Relay relay(FullTier(scratch.home(), key, scratch.files()));
  ASSERT_TRUE(relay.started());
  // The handshake takes id 0 and runs before any fault is planted. The loop raises `id` before
  // using it, so the plantings start at 1.
  relay.Send(Request(0, "initialize", R"({"protocolVersion":"2025-06-18"})"));
  std::optional<Line> init = relay.WaitFor("0");
  ASSERT_TRUE(init && init->result);

  std::vector<Form> forms = Forms(key);
  std::vector<std::string> spelled;
  for (const Form& f : forms) spelled.push_back(f.text);
  std::set<std::string> sources;  // the test's own files to upload
  std::vector<int> asked;  // the ids of the requests sent
  int id = 0;
  for (const Place& place : Places()) {
    for (const Form& form : forms) {
      SCOPED_TRACE(place.name + " / " + form.name);
      // A skipped combination still uses up its id, so the ids have gaps. That is why the ones
      // really sent are kept in `asked`.
      std::optional<Planting> p = place.plant(++id, form.text);
      if (!p) continue;
      ++result->planted;
      asked.push_back(id);
      // Drops what an earlier planting may have left behind; otherwise the count of faults left
      // would not speak for this planting alone.
      app.ClearFaults();
      for (Fault& f : p->faults) app.Misbehave(f);
      for (auto& [name, bytes] : p->localFiles) {
        ASSERT_TRUE(WriteFile(scratch.files() + "/" + name, bytes));
        sources.insert(name);
      }
      ASSERT_TRUE(relay.Send(p->line));
      // Waits for the reply before the next planting, so a single request is under way at a time
      // and no other request can use up its fault.
      std::optional<Line> reply = relay.WaitFor(std::to_string(id));
      ASSERT_TRUE(reply) << "no reply";
      // The app met the request with what was planted: the place was tested.
      EXPECT_EQ(app.FaultsLeft(), 0u) << "the planted answer was never asked for";
      if (!p->want.empty()) {
        EXPECT_NE(reply->raw.find(p->want), std::string::npos) << reply->raw;
      }
    }
  }
  app.ClearFaults();
  // Closing the input lets the relay finish by itself, and an exit code of 0 is expected. The
  // searches below come after the wait so that they see all that the relay has written.
  relay.CloseStdin();
  EXPECT_EQ(relay.Wait(25), 0);

  // Exactly one reply per request.
  for (int i : asked) EXPECT_EQ(relay.LinesFor(std::to_string(i)).size(), 1u) << "id " << i;
  // The extra one is the reply to initialize. This total also catches lines that the check by id
  // cannot see, such as one carrying an id nobody sent.
  EXPECT_EQ(relay.Lines().size(), asked.size() + 1);

  // Standard output: neither the bytes nor any decoded string hold the key.
  std::string out = relay.Stdout();
  EXPECT_EQ(out.find(key), std::string::npos);
  for (const Line& l : relay.Lines()) {
    std::vector<std::string> strings;
    Strings(l.raw, 0, &strings);
    for (const std::string& s : strings) EXPECT_EQ(s.find(key), std::string::npos) << l.raw;
  }
  // Standard error.
  EXPECT_EQ(relay.Stderr().find(key), std::string::npos) << relay.Stderr();
  // The files folder: names, and contents in any spelling.
  for (const std::string& name : Names(scratch.files())) {
    // The test's own source files hold the key on purpose; what remains was put there by someone
    // other than the test.
    if (sources.count(name)) continue;
    EXPECT_EQ(name.find(key), std::string::npos) << name;
    std::string bytes = ReadFile(scratch.files() + "/" + name);
    for (const std::string& s : spelled) EXPECT_EQ(bytes.find(s), std::string::npos) << name;
  }
  // What reached the app in uploads, beyond the cut: no whole spelling.
  for (const testapp::Upload& u : app.Uploads()) {
    EXPECT_EQ(u.filename.find(key), std::string::npos);
    for (const std::string& s : spelled) {
      EXPECT_EQ(u.bytes.find(s), std::string::npos);
      EXPECT_EQ(u.filename.find(s), std::string::npos);
    }
  }
  for (const testapp::Request& r : app.Requests()) {
    // rfind with position 0 matches only at the very start, so this keeps the POST requests to the
    // REST file API. Their raw bodies are searched as well as the uploads the app has recorded.
    if (r.method != "POST" || r.path.rfind("/v2/", 0) != 0) continue;
    for (const std::string& s : spelled) EXPECT_EQ(r.body.find(s), std::string::npos) << r.target;
  }
}

TEST(KeyHunt, TheKeyNeverLeavesInAnySpellingFromAnyPlace) {
  // Printable ASCII without blanks, with a slash for the "\/" escape; the
  // last begins with the last letter of "redacted", so a name can weave it.
  const std::string keys[] = {"qk7/xz-p_lm.9rt/wv3", "QK-9a_b.Zz~x", "d-k3Y.9z~Q"};
  int planted = 0;
  // The keys differ in which special places they reach. The first has slashes and "_", so it gets
  // the "\/" spelling and the names that are made safe. The second has "_" but no slash. The third
  // has neither, and is the only one that can be woven into "redacted".
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    HuntResult r;
    // A fatal failure returns from Hunt only, so the remaining keys are still hunted and the
    // counts still printed.
    Hunt(key, &r);
    std::cout << "key " << key << ": " << Forms(key).size() << " spellings, " << Places().size() << " places, "
              << r.planted << " plantings\n";
    planted += r.planted;
  }
  ::testing::Test::RecordProperty("plantings", planted);
}

}  // namespace
}  // namespace qm::faults
