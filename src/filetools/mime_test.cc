/*
 * Runs tables of literal header values through mediaType, parseMediaValue and dispositionName and
 * compares each result with the one written beside it. The parseMediaValue tables share ParseCase
 * and expectParses, each passing the form its values are read in, while the other two tests carry
 * a smaller case type of their own. The tables keep two outcomes apart: a malformed header fails
 * as a whole, but an encoded parameter that cannot be decoded only disappears from a value that
 * still parses. No state passes between rows or tests, so a row can be added or moved freely.
 */
#include "filetools/mime.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qm::filetools {
namespace {

using Params = std::map<std::string, std::string>;

// A fault anywhere in the value costs the type as well: "text/plain; charset=" gives the generic
// type although "text/plain" itself is readable. Callers therefore can't tell a missing header
// from a broken one by the result.
TEST(MediaType, TypeAndSubtypeInLowerCase) {
  struct Case {
    // Optional, so that a missing header and an empty one are separate rows, even though both must
    // give the generic type.
    std::optional<std::string> header;
    std::string want;
  };
  // Space and tab around the type are dropped, but the line break in "text/plain\r\n" is not and
  // fails the value. One trailing ";" passes, with or without space around it, whereas "; ;" has
  // an empty parameter between the two and fails.
  const Case cases[] = {
      {"text/plain", "text/plain"},
      {"Text/HTML; Charset=UTF-8", "text/html"},
      {" \timage/PNG \t", "image/png"},
      {"image/svg+xml", "image/svg+xml"},
      {"application/json;", "application/json"},
      {"application/json ; ", "application/json"},
      {"text/plain; charset=\"utf-8\"; format=flowed", "text/plain"},
      {"text/plain;charset = utf-8", "text/plain"},
      // Missing, empty or malformed: the generic type.
      {std::nullopt, "application/octet-stream"},
      {"", "application/octet-stream"},
      {"   ", "application/octet-stream"},
      {"text", "application/octet-stream"},
      {"text/", "application/octet-stream"},
      {"/plain", "application/octet-stream"},
      {"text / plain", "application/octet-stream"},
      {"text/plain/more", "application/octet-stream"},
      {"text/plain, text/html", "application/octet-stream"},
      {"t\xc3\xa9xt/plain", "application/octet-stream"},
      {"text/plain\r\n", "application/octet-stream"},
      {"; charset=utf-8", "application/octet-stream"},
      {"text/plain; charset", "application/octet-stream"},
      {"text/plain; charset=", "application/octet-stream"},
      {"text/plain; charset=utf-8 latin1", "application/octet-stream"},
      {"text/plain; charset=a; CHARSET=b", "application/octet-stream"},
      {"text/plain;; charset=a", "application/octet-stream"},
      {"text/plain; ;", "application/octet-stream"},
      {"text/plain; charset=\"utf-8", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> header;
    // The view borrows the string held in cases, which outlives the call. For the row without a
    // header it stays nullopt.
    if (c.header) header = *c.header;
    // Dereferencing an empty optional is undefined, so the missing header gets a label, which also
    // tells it from the empty string in a failure message.
    EXPECT_EQ(mediaType(header), c.want) << (c.header ? *c.header : "(no header)");
  }
}

// One row for expectParses. Rows with ok false leave type and params empty, and those two are then
// not compared.
struct ParseCase {
  // A std::string can hold a NUL byte. The row built with length 24 needs that: made from the bare
  // literal it would stop at the NUL, after 22 bytes, and become the well-formed "attachment;
  // filename=a".
  std::string value;
  bool ok;
  std::string type;
  // Compared as a whole map, so a surplus entry, such as a section left under its raw name
  // "filename*0", fails the row just as a missing one does.
  Params params;
};

// The fatal assertion leaves only this helper, so the caller's loop goes on to the remaining rows.
// Failures are all reported at the lines in here, which is why each message carries the header
// value.
void expectParses(TypeForm form, const ParseCase& c) {
  Result<MediaValue> got = parseMediaValue(c.value, form);
  // Has to come before the reads through got-> below, which need a parsed value.
  ASSERT_EQ(got.ok(), c.ok) << c.value << ": " << got.error().Text();
  if (!c.ok) return;
  EXPECT_EQ(got->type, c.type) << c.value;
  EXPECT_EQ(got->params, c.params) << c.value;
}

// Names are lowered but values keep their case, so "Charset=UTF-8" is stored as charset with
// "UTF-8". Inside quotes ";" and "=" are ordinary characters, and a="" is stored as a present,
// empty parameter.
TEST(ParseMediaValue, PlainParameters) {
  const ParseCase cases[] = {
      {"text/plain; Charset=UTF-8", true, "text/plain", {{"charset", "UTF-8"}}},
      {"multipart/form-data; boundary=\"a;b=c\"", true, "multipart/form-data", {{"boundary", "a;b=c"}}},
      {"text/x-odd; a=\"\"; b=x", true, "text/x-odd", {{"a", ""}, {"b", "x"}}},
      // A type that is one token fails as a media type.
      {"attachment; filename=a.txt", false, "", {}},
  };
  for (const ParseCase& c : cases) expectParses(TypeForm::kMediaType, c);
}

TEST(ParseMediaValue, DispositionPlainAndQuoted) {
  // Backslashes are undone twice, by C++ and then by the parser: the header text "back\\slash\x"
  // ends as back\slashx. A tab may stand inside quotes, a bell may not, and a backslash does not
  // make a newline acceptable. A repeated name fails even when both values are equal.
  const ParseCase cases[] = {
      {"attachment", true, "attachment", {}},
      {"INLINE; FileName=report.pdf", true, "inline", {{"filename", "report.pdf"}}},
      {"form-data; name=file; filename=\"a b.txt\"", true, "form-data", {{"name", "file"}, {"filename", "a b.txt"}}},
      {"attachment; filename=\"say \\\"hi\\\".txt\"", true, "attachment", {{"filename", "say \"hi\".txt"}}},
      {"attachment; filename=\"back\\\\slash\\x\"", true, "attachment", {{"filename", "back\\slashx"}}},
      {"attachment; filename=\"tab\there\"", true, "attachment", {{"filename", "tab\there"}}},
      {"attachment; filename=\"caf\xc3\xa9.txt\"", true, "attachment", {{"filename", "caf\xc3\xa9.txt"}}},
      {"attachment; filename=a.txt;", true, "attachment", {{"filename", "a.txt"}}},
      // Malformed: the whole value fails.
      {"", false, "", {}},
      {"filename=a.txt", false, "", {}},
      {"attachment/x; filename=a.txt", false, "", {}},
      {"attachment filename=a.txt", false, "", {}},
      {"attachment; filename=a b.txt", false, "", {}},
      {"attachment; filename=a.txt; filename=b.txt", false, "", {}},
      {"attachment; filename=a.txt; FILENAME=\"a.txt\"", false, "", {}},
      {"attachment; filename*=UTF-8''a; FileName*=UTF-8''b", false, "", {}},
      {"attachment; =a.txt", false, "", {}},
      {"attachment; filename", false, "", {}},
      {"attachment; filename=\"open", false, "", {}},
      {"attachment; filename=\"ends in backslash\\", false, "", {}},
      {"attachment; filename=\"bell\x07\"", false, "", {}},
      {"attachment; filename=\"escaped newline\\\n\"", false, "", {}},
      {"attachment; filename=\"a\"b", false, "", {}},
      {"attachment;; filename=a", false, "", {}},
      {"attachment; filename=(a).txt", false, "", {}},
      {std::string("attachment; filename=a\0b", 24), false, "", {}},
  };
  for (const ParseCase& c : cases) expectParses(TypeForm::kDisposition, c);
}

TEST(ParseMediaValue, EncodedParameters) {
  // Every row parses, so empty params here means a dropped parameter. Only the first two
  // apostrophes separate charset, language and text, hence "it's*.txt" survives. In ISO-8859-1
  // each byte is one character, so %c3%a9 gives two characters where UTF-8 would give one.
  // %ed%a0%80 spells a surrogate, which UTF-8 does not allow.
  const ParseCase cases[] = {
      {"attachment; filename*=UTF-8''%e2%82%ac%20rates.txt", true, "attachment", {{"filename", "\u20ac rates.txt"}}},
      {"attachment; filename*=utf-8'fr'%C3%A9t%C3%A9.pdf", true, "attachment", {{"filename", "\u00e9t\u00e9.pdf"}}},
      {"attachment; filename*=US-ASCII'en-us'a%20b", true, "attachment", {{"filename", "a b"}}},
      {"attachment; filename*=UTF-8''it's*.txt", true, "attachment", {{"filename", "it's*.txt"}}},
      {"attachment; title*=UTF-8''%41", true, "attachment", {{"title", "A"}}},
      // Precedence over the plain form, in either order.
      {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''real.txt", true, "attachment",
       {{"filename", "real.txt"}}},
      {"attachment; filename*=UTF-8''real.txt; filename=fallback.txt", true, "attachment",
       {{"filename", "real.txt"}}},
      // ISO-8859-1, which RFC 5987 asks for beside UTF-8, comes out as UTF-8.
      {"attachment; filename*=ISO-8859-1''%e9t%e9.txt; filename=ete.txt", true, "attachment",
       {{"filename", "\u00e9t\u00e9.txt"}}},
      {"attachment; filename*=iso-8859-1'de'%FCber%20%A3%FF.txt", true, "attachment",
       {{"filename", "\u00fcber \u00a3\u00ff.txt"}}},
      {"attachment; filename*=ISO-8859-1''%80%9f%a0", true, "attachment", {{"filename", "\u0080\u009f\u00a0"}}},
      {"attachment; filename*=ISO-8859-1''%e9t%c3%a9", true, "attachment", {{"filename", "\u00e9t\u00c3\u00a9"}}},
      // Undecodable: the encoded form is dropped and the plain one stays.
      {"attachment; filename*=ISO-8859-15''%a4.txt; filename=euro.txt", true, "attachment",
       {{"filename", "euro.txt"}}},
      {"attachment; filename*=''a.txt", true, "attachment", {}},
      {"attachment; filename*=UTF-8'a.txt", true, "attachment", {}},
      {"attachment; filename*=a.txt", true, "attachment", {}},
      {"attachment; filename*=UTF-8''%zz.txt; filename=ok.txt", true, "attachment", {{"filename", "ok.txt"}}},
      {"attachment; filename*=UTF-8''a%e", true, "attachment", {}},
      {"attachment; filename*=UTF-8''a%", true, "attachment", {}},
      {"attachment; filename*=UTF-8''%ff.txt; filename=ok.txt", true, "attachment", {{"filename", "ok.txt"}}},
      {"attachment; filename*=UTF-8''%c3", true, "attachment", {}},
      {"attachment; filename*=UTF-8''%ed%a0%80", true, "attachment", {}},
      {"attachment; filename*=us-ascii''%c3%a9", true, "attachment", {}},
      {"attachment; filename*=\"UTF-8''quoted.txt\"", true, "attachment", {}},
  };
  for (const ParseCase& c : cases) expectParses(TypeForm::kDisposition, c);
}

TEST(ParseMediaValue, ContinuedParameters) {
  // Sections join by number, not position: *1=b.txt before *0=a gives "ab.txt". Percent escapes
  // are undone only in sections whose name ends in "*", so "%41.txt" in a plain one stays as
  // written. Forms *0 and *0* count as the same section twice, which drops the parameter without
  // failing the value. The very long section number exceeds 64 bits and must not wrap round to a
  // usable one.
  const ParseCase cases[] = {
      {"attachment; filename*0=\"long \"; filename*1=\"name.txt\"", true, "attachment",
       {{"filename", "long name.txt"}}},
      {"attachment; filename*1=b.txt; filename*0=a", true, "attachment", {{"filename", "ab.txt"}}},
      {"attachment; filename*0*=UTF-8''%e2%82%ac; filename*1*=%20x; filename*2=\"%41.txt\"", true, "attachment",
       {{"filename", "\u20ac x%41.txt"}}},
      // Encoded sections after a plain first one: no charset is stated, UTF-8 still required.
      {"attachment; filename*0=a; filename*1*=%c3%a9", true, "attachment", {{"filename", "a\u00e9"}}},
      {"attachment; filename*0=a; filename*1*=%ff", true, "attachment", {}},
      // A single encoded form is taken before the sections.
      {"attachment; filename*=UTF-8''one.txt; filename*0=two", true, "attachment", {{"filename", "one.txt"}}},
      {"attachment; filename*=latin1''one.txt; filename*0=two", true, "attachment", {{"filename", "two"}}},
      {"attachment; filename=plain.txt; filename*0=a; filename*1=b", true, "attachment", {{"filename", "ab"}}},
      // Gaps, a missing first section, a section twice, a bad charset: dropped.
      {"attachment; filename=plain.txt; filename*0=a; filename*2=c", true, "attachment",
       {{"filename", "plain.txt"}}},
      {"attachment; filename*1=a; filename*2=b", true, "attachment", {}},
      {"attachment; filename*0=a; filename*0*=UTF-8''b", true, "attachment", {}},
      {"attachment; filename*0=a; filename*99999999999999999999999=b", true, "attachment", {}},
      {"attachment; filename*0*=latin1''a; filename*1=b", true, "attachment", {}},
      {"attachment; filename*0*=UTF-8''a; filename*1*=%g0", true, "attachment", {}},
      {"attachment; filename*0*=\"UTF-8''a\"; filename*1=b", true, "attachment", {}},
      {"attachment; filename*0*=US-ASCII''a; filename*1=\"\xc3\xa9\"", true, "attachment", {}},
      // ISO-8859-1 stated in the first section applies to every encoded one;
      // plain sections are taken as written and must be UTF-8.
      {"attachment; filename*0*=ISO-8859-1''%e9; filename*1*=%e8; filename*2=\".txt\"", true, "attachment",
       {{"filename", "\u00e9\u00e8.txt"}}},
      {"attachment; filename*0*=ISO-8859-1''a; filename*1=\"\xe9\"", true, "attachment", {}},
      // Not section numbers: kept as ordinary parameters.
      {"attachment; filename*00=a; filename*x=b", true, "attachment", {{"filename*00", "a"}, {"filename*x", "b"}}},
  };
  for (const ParseCase& c : cases) expectParses(TypeForm::kDisposition, c);
}

// Trimming follows decoding: %e3%80%80 is U+3000 and %c2%a0 is U+00A0, and both go. The result has
// no error state, so a name of blanks, an absent one and a malformed header all give the empty
// string.
TEST(DispositionName, FilenameTrimmedOrEmpty) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"attachment; filename=report.pdf", "report.pdf"},
      {"inline; filename=\"  spaced out.txt \t\"", "spaced out.txt"},
      {"attachment; filename*=UTF-8''%e3%80%80wide%c2%a0", "wide"},
      {"attachment; filename=\"caf\xc3\xa9.txt\"", "caf\xc3\xa9.txt"},
      {"attachment; filename*=UTF-8''%e2%82%ac.txt; filename=euro.txt", "\u20ac.txt"},
      {"attachment; filename*=ISO-8859-1''caf%e9.txt; filename=cafe.txt", "caf\u00e9.txt"},
      {"attachment; filename*=ISO-8859-1''%a0caf%e9%a0", "caf\u00e9"},
      {"", ""},
      {"attachment", ""},
      {"attachment; name=report.pdf", ""},
      {"attachment; filename=\"   \"", ""},
      {"attachment; filename=a.txt; filename=b.txt", ""},
      {"attachment; filename=report.pdf garbage", ""},
      // Raw bytes that are not UTF-8 stay as they came: the folder's safe
      // name rules turn each invalid run into "_".
      {"attachment; filename=\"caf\xe9.txt\"", "caf\xe9.txt"},
      {"attachment; filename=\"r\xffport.pdf\"", "r\xffport.pdf"},
      {"attachment; filename=\" \xff\xfe \"", "\xff\xfe"},
  };
  // Compares bytes, so the rows holding invalid UTF-8 check that nothing was replaced or cut.
  for (const Case& c : cases) EXPECT_EQ(dispositionName(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace qm::filetools
