/*
 * Feeds hand-made kernel output to the two parsers that find who owns the other end of a
 * connection: ParseDiagReply for binary sock_diag replies and FindInProcTable for the text of a
 * proc table. No socket is opened, so the tests need neither a network nor special rights. In both
 * formats the row wanted has our remote end as its source and our local end as its destination,
 * the reverse of how our own socket is listed. Accepted input must give the exact uid, and refused
 * input must fail, which for the table is a different result from finding nothing.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/platform/folder.h"
#include "base/platform/peer_internal.h"

namespace qm::platform::peer {
namespace {

const uint8_t kLocalhost[4] = {127, 0, 0, 1};
// Also a loopback address, so a parser that checked only for loopback and the port would wrongly
// take it for the app's.
const uint8_t kOther127[4] = {127, 0, 0, 2};

// The copy does not check the length, so `bytes` must fit the address; the callers here pass all
// 16. The port stays in host order, and Reply swaps it when it writes it out.
Endpoint V6(std::initializer_list<uint8_t> bytes, uint16_t port) {
  Endpoint e;
  std::copy(bytes.begin(), bytes.end(), e.addr.begin());
  e.port = port;
  return e;
}

// Our socket: 127.0.0.1:40000 to the app on 127.0.0.1:8080.
const Connection kOurs{MappedV4(kLocalhost, 40000), MappedV4(kLocalhost, 8080)};
// Ours over IPv6: [::1]:40000 to [::1]:8080.
const Connection kOurs6{V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40000),
                        V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8080)};

using namespace diag;

// Linux's TCP state numbers. The proc table prints the same ones in hex, so kTimeWait is "06"
// there and kListen is "0A".
constexpr uint8_t kSynSent = 2, kFinWait2 = 5, kTimeWait = 6, kListen = 10;

// Writes in the machine's own byte order, as netlink does for its header fields. The callers name
// T to fix the width written. The buffer does not grow, so `at` plus that width must lie inside
// it.
template <class T>
void Put(std::string& buf, size_t at, T v) {
  std::memcpy(&buf[at], &v, sizeof v);
}

// One answer as the kernel writes it: the header, the socket, and an
// attribute after it.
std::string Reply(uint32_t seq, uint8_t family, const Endpoint& src, const Endpoint& dst, uint8_t state,
                  uint32_t uid) {
  // The 8 extra bytes are the attribute: 4 for the header written last and 4 left zero after it.
  // They make the reply longer than the bare socket message, which the parser must accept.
  std::string r(kHeaderSize + kMessageSize + 8, '\0');
  Put<uint32_t>(r, kLengthAt, static_cast<uint32_t>(r.size()));
  Put<uint16_t>(r, kTypeAt, kTypeSockDiag);
  Put<uint32_t>(r, kSeqAt, seq);
  const size_t m = kHeaderSize, id = m + kIdAt;
  r[m + kFamilyAt] = static_cast<char>(family);
  r[m + kStateAt] = static_cast<char>(state);
  // Ports travel in network order, unlike the header fields: 8080 is 0x1F90 and goes out as the
  // bytes 1F 90.
  Put<uint16_t>(r, id + kSportAt, htons(src.port));
  Put<uint16_t>(r, id + kDportAt, htons(dst.port));
  // An Endpoint holds IPv4 in v4-mapped form, with the four address bytes last. For kFamilyInet
  // only bytes 12 to 15 are copied, to the front of the field, and the rest of the field stays
  // zero. Any other family gets all 16.
  size_t from = family == kFamilyInet ? 12 : 0, n = family == kFamilyInet ? 4 : 16;
  std::memcpy(&r[id + kSrcAt], src.addr.data() + from, n);
  std::memcpy(&r[id + kDstAt], dst.addr.data() + from, n);
  Put<uint32_t>(r, m + kUidAt, uid);
  // Sits right after the uid and is not zero, so a parser reading four bytes too far would give
  // 4242 and fail the test.
  Put<uint32_t>(r, m + kUidAt + 4, 4242);  // the inode
  Put<uint32_t>(r, m + kMessageSize, 0x00050008);  // an attribute's header
  return r;
}

// A netlink error carries a negative errno, or 0 for a plain acknowledgement, followed by the
// header of the request it answers. That second header is left zero here.
std::string ErrorReply(uint32_t seq, int32_t code) {
  std::string r(kHeaderSize + 4 + kHeaderSize, '\0');
  Put<uint32_t>(r, kLengthAt, static_cast<uint32_t>(r.size()));
  Put<uint16_t>(r, kTypeAt, kTypeError);
  Put<uint32_t>(r, kSeqAt, seq);
  Put<int32_t>(r, kHeaderSize, code);
  return r;
}

// Each reply has its own uid, so an answer left over from the call before cannot pass for the
// right one.
TEST(ParseDiagReply, GivesTheUidOfTheOtherEndOnly) {
  const uint32_t seq = 77;
  // The other end: the app's socket, whose source is our remote end.
  Result<uid_t> got = ParseDiagReply(Reply(seq, kFamilyInet, kOurs.remote, kOurs.local, kEstablished, 1001),
                                     seq, kOurs);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 1001u);

  // A dual-stack listener's socket is reported as AF_INET6 with the
  // addresses in v4-mapped form.
  got = ParseDiagReply(Reply(seq, kFamilyInet6, kOurs.remote, kOurs.local, kCloseWait, 1002), seq, kOurs);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 1002u);

  // Real IPv6 on both ends: the address is ::1 and not a mapped one, so no IPv4 form of it exists
  // to match.
  got = ParseDiagReply(Reply(seq, kFamilyInet6, kOurs6.remote, kOurs6.local, kEstablished, 1003), seq, kOurs6);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 1003u);
}

TEST(ParseDiagReply, RefusesAnythingButAnAnswerAboutThatSocket) {
  const uint32_t seq = 9;
  Endpoint other_port = kOurs.remote;
  // Only the port differs from the app's end, by one, so a match on the address alone would be
  // caught.
  other_port.port = 8081;
  Endpoint other_addr = MappedV4(kOther127, 8080);
  // Apart from its sequence number this is the reply the test above accepts. The three copies that
  // follow each spoil a single header field, so that field must be the cause of the refusal.
  std::string good = Reply(seq, kFamilyInet, kOurs.remote, kOurs.local, kEstablished, 1001);
  std::string wrong_type = good;
  Put<uint16_t>(wrong_type, kTypeAt, 3);  // NLMSG_DONE
  std::string long_length = good;
  // One byte more than the string holds; a parser that believed it would read past the end.
  Put<uint32_t>(long_length, kLengthAt, static_cast<uint32_t>(good.size() + 1));
  std::string short_body = good;
  // One byte less than the header and socket message need. The string still holds all the bytes,
  // so the refusal has to come from the length field and not from the size of the buffer.
  Put<uint32_t>(short_body, kLengthAt, static_cast<uint32_t>(kHeaderSize + kMessageSize - 1));

  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"our own socket, the ends swapped", Reply(seq, kFamilyInet, kOurs.local, kOurs.remote, kEstablished, 1001)},
      {"another port", Reply(seq, kFamilyInet, other_port, kOurs.local, kEstablished, 1001)},
      {"another address", Reply(seq, kFamilyInet, other_addr, kOurs.local, kEstablished, 1001)},
      {"the listener", Reply(seq, kFamilyInet, kOurs.remote, MappedV4(kLocalhost, 0), kListen, 1001)},
      {"an answer to another request", Reply(seq + 1, kFamilyInet, kOurs.remote, kOurs.local, kEstablished, 1001)},
      {"a connection in its handshake (uid left 0)",
       Reply(seq, kFamilyInet, kOurs.remote, kOurs.local, kSynReceived, 0)},
      {"a closed connection (uid left 0)", Reply(seq, kFamilyInet, kOurs.remote, kOurs.local, kTimeWait, 0)},
      {"one being made", Reply(seq, kFamilyInet, kOurs.remote, kOurs.local, kSynSent, 1001)},
      {"a closing one", Reply(seq, kFamilyInet, kOurs.remote, kOurs.local, kFinWait2, 0)},
      {"another family", Reply(seq, 1, kOurs.remote, kOurs.local, kEstablished, 1001)},
      {"another message type", wrong_type},
      {"a length past the bytes", long_length},
      {"a body too short for the socket", short_body},
      {"cut inside the header", good.substr(0, 15)},
      {"nothing", ""},
      {"an acknowledgement", ErrorReply(seq, 0)},
      {"an error", ErrorReply(seq, -ENOENT)},
  };
  for (const Case& c : cases) {
    Result<uid_t> got = ParseDiagReply(c.reply, seq, kOurs);
    EXPECT_FALSE(got.ok()) << c.name << " gave " << (got.ok() ? *got : 0);
  }
  // A handshake has an error of its own that callers can test for. The TIME_WAIT reply after it
  // differs only in the state and must not give that error, so the parser has to go by the state
  // and not by the uid of 0 both carry.
  EXPECT_TRUE(ParseDiagReply(Reply(seq, kFamilyInet, kOurs.remote, kOurs.local, kSynReceived, 0), seq, kOurs)
                  .error()
                  .Is(errHandshake));
  EXPECT_FALSE(ParseDiagReply(Reply(seq, kFamilyInet, kOurs.remote, kOurs.local, kTimeWait, 0), seq, kOurs)
                   .error()
                   .Is(errHandshake));
  // The kernel's negative code comes back as a positive errno. Two different codes are tried, so a
  // fixed answer would not pass.
  EXPECT_EQ(ErrorCode(ParseDiagReply(ErrorReply(seq, -ENOENT), seq, kOurs).error()), ENOENT);
  EXPECT_EQ(ErrorCode(ParseDiagReply(ErrorReply(seq, -EPERM), seq, kOurs).error()), EPERM);
}

// The text the kernel prints, on a little-endian machine: 127.0.0.1 is
// 0100007F, ::ffff:127.0.0.1 is 0000000000000000FFFF00000100007F, ::1 is
// 00000000000000000000000001000000; 8080 is 1F90, 40000 is 9C40.
const char kHeader4[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
    "                                                     \n";
// The address columns are wider, for 32 hex digits. FindInProcTable is not told the family, so it
// has to accept either header and work from the text.
const char kHeader6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// The fields are plain strings so that tests can pass malformed ones. The "   0: " in front is six
// characters long, which is what the case without an sl field cuts off.
std::string Line4(const char* local, const char* remote, const char* state, const char* uid) {
  return std::string("   0: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  " + uid + "        0 31337 1 0000000000000000 20 4 30 10 -1 "
         "                    \n";
}

class ProcTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "the table text here is a little-endian one";
  }
};

TEST_F(ProcTable, FindsTheOtherEndAmongTheSystemsSockets) {
  // The listener (uid 1001), our own socket (uid 0), an unrelated
  // connection to the same port (uid 1003), and the app's end (uid 1002).
  std::string table = std::string(kHeader4) + Line4("0100007F:1F90", "00000000:0000", "0A", "1001") +
                      Line4("0100007F:9C40", "0100007F:1F90", "01", "0") +
                      Line4("0100007F:1F90", "0100007F:9C41", "01", "1003") +
                      Line4("0100007F:1F90", "0100007F:9C40", "01", "1002");
  // The match comes last, behind three near misses: the listener has no remote end, our own socket
  // has the ends swapped, and 9C41 is port 40001 where ours is 40000.
  Result<std::optional<uid_t>> got = FindInProcTable(table, kOurs);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Two layers: the Result says whether the table could be read, the optional whether the other
  // end was in it.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, 1002u);

  // A connection whose handshake is not finished shows its listener's
  // owner; one in CLOSE_WAIT is still an open socket.
  for (const char* state : {"03", "08"}) {
    // State 03 is accepted here although ParseDiagReply refuses the same state: sock_diag leaves
    // the uid 0 during a handshake, while the table already shows a usable one.
    got = FindInProcTable(std::string(kHeader4) + Line4("0100007F:1F90", "0100007F:9C40", state, "1004"), kOurs);
    ASSERT_TRUE(got.ok() && got->has_value()) << state;
    EXPECT_EQ(**got, 1004u) << state;
  }

  // Without the other end: nothing found, not a failure.
  got = FindInProcTable(std::string(kHeader4) + Line4("0100007F:9C40", "0100007F:1F90", "01", "0"), kOurs);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_FALSE(got->has_value());
  // A header with no rows is a valid, empty table.
  got = FindInProcTable(kHeader4, kOurs);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(ProcTable, FindsADualStackListenersSocketAndIPv6Connections) {
  // Both connections use ports 8080 and 40000, so only the address tells them apart. In the mapped
  // row the word FFFF0000 is the bytes 00 00 FF FF in memory, the marker in front of the IPv4
  // address.
  std::string table =
      std::string(kHeader6) +
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1001        0 5001 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:9C40 01 00000000:00000000 "
      "00:00000000 00000000  1005        0 5002 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:9C40 01 00000000:00000000 "
      "00:00000000 00000000  1006        0 5003 1 0000000000000000 20 4 30 10 -1\n";
  Result<std::optional<uid_t>> got = FindInProcTable(table, kOurs);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, 1005u);
  got = FindInProcTable(table, kOurs6);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, 1006u);
}

TEST_F(ProcTable, RefusesAClosedOtherEndAndTextItCannotRead) {
  // A good row: below a proper header it would give 1002, so the header cases fail because of the
  // header alone.
  const std::string other_end = Line4("0100007F:1F90", "0100007F:9C40", "01", "1002");
  // Every case must be an error and not an empty optional, which would claim that the table was
  // read and the socket is absent. Two matching rows are refused because neither can be preferred.
  // The uid 4294967296 is 2^32, which cut to 32 bits would become 0, root's uid.
  struct Case {
    const char* name;
    std::string table;
  } cases[] = {
      // The kernel prints 0 as the uid of a closed connection.
      {"TIME_WAIT", std::string(kHeader4) + Line4("0100007F:1F90", "0100007F:9C40", "06", "0")},
      {"FIN_WAIT2", std::string(kHeader4) + Line4("0100007F:1F90", "0100007F:9C40", "05", "0")},
      {"two sockets at the other end", kHeader4 + other_end + other_end},
      {"no header", other_end},
      {"another header", "sl local remote\n" + other_end},
      {"a header without its line end", std::string(kHeader4).substr(0, 40)},
      {"an address of six digits", std::string(kHeader4) + Line4("00007F:1F90", "0100007F:9C40", "01", "1")},
      {"a port of three digits", std::string(kHeader4) + Line4("0100007F:F90", "0100007F:9C40", "01", "1")},
      {"no port", std::string(kHeader4) + Line4("0100007F", "0100007F:9C40", "01", "1")},
      {"a letter past F", std::string(kHeader4) + Line4("0100007G:1F90", "0100007F:9C40", "01", "1")},
      {"a state of three digits", std::string(kHeader4) + Line4("0100007F:1F90", "0100007F:9C40", "001", "1")},
      {"a negative uid", std::string(kHeader4) + Line4("0100007F:1F90", "0100007F:9C40", "01", "-1")},
      {"a uid past 32 bits", std::string(kHeader4) + Line4("0100007F:1F90", "0100007F:9C40", "01", "4294967296")},
      {"a line cut short", std::string(kHeader4) + "   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000\n"},
      {"no sl field", std::string(kHeader4) + other_end.substr(6)},
  };
  for (const Case& c : cases) {
    Result<std::optional<uid_t>> got = FindInProcTable(c.table, kOurs);
    EXPECT_FALSE(got.ok()) << c.name << " gave " << (got.ok() && got->has_value() ? std::to_string(**got) : "none");
  }
  // A broken line anywhere makes the table unreadable, even after the
  // other end was found: its format is not the one understood here.
  EXPECT_FALSE(FindInProcTable(kHeader4 + other_end + "   1: junk\n", kOurs).ok());
}

}  // namespace
}  // namespace qm::platform::peer
