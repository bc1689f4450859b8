#include "filetools/file_name.h"

#include <string>

#include <gtest/gtest.h>

namespace qm::filetools {
namespace {

TEST(FileExtAllowed, OneToSixteenLettersOrDigits) {
  EXPECT_TRUE(fileExtAllowed("pdf"));
  EXPECT_TRUE(fileExtAllowed("PNG"));
  EXPECT_TRUE(fileExtAllowed("mp4"));
  EXPECT_TRUE(fileExtAllowed(std::string(16, 'a')));
  EXPECT_FALSE(fileExtAllowed(""));
  EXPECT_FALSE(fileExtAllowed(std::string(17, 'a')));
  EXPECT_FALSE(fileExtAllowed("tar.gz"));
  EXPECT_FALSE(fileExtAllowed(".pdf"));
  EXPECT_FALSE(fileExtAllowed("pd f"));
  EXPECT_FALSE(fileExtAllowed("pdf\n"));
  EXPECT_FALSE(fileExtAllowed("\xc3\xa9"));
  EXPECT_FALSE(fileExtAllowed("../x"));
}

TEST(MediaExtension, ExactLowerCaseTypesOnly) {
  EXPECT_EQ(mediaExtension("image/png"), ".png");
  EXPECT_EQ(mediaExtension("image/jpeg"), ".jpg");
  EXPECT_EQ(mediaExtension("text/plain"), ".txt");
  EXPECT_EQ(mediaExtension("image/svg+xml"), ".svg");
  EXPECT_EQ(mediaExtension("Image/PNG"), "");
  EXPECT_EQ(mediaExtension("image/png; charset=x"), "");
  EXPECT_EQ(mediaExtension("application/octet-stream"), "");
  EXPECT_EQ(mediaExtension(""), "");
}

TEST(FileName, PicksTheWantedName) {
  struct Case {
    std::string disposition, objectName, objectExt, mediaType, fileID;
    std::string want;
  };
  const Case cases[] = {
      // The disposition's name wins over everything else.
      {"from header.bin", "Report", ".pdf", "application/pdf", "f1", "from header.bin"},
      {"x", "", "", "text/plain", "f1", "x"},
      // The object's extension is appended as it is, before the media type is asked.
      {"", "Report", ".pdf", "application/pdf", "f1", "Report.pdf"},
      {"", "Report", ".pdf", "text/plain", "f1", "Report.pdf"},
      {"", "", ".csv", "text/plain", "f1", "f1.csv"},
      // Otherwise the media type's extension, unless already there in any case.
      {"", "photo.PNG", "", "image/png", "f1", "photo.PNG"},
      {"", "photo.png", "", "image/png", "f1", "photo.png"},
      {"", "photo", "", "image/png", "f1", "photo.png"},
      {"", "photo.jpeg", "", "image/jpeg", "f1", "photo.jpeg"},
      {"", "notes.txt.bak", "", "text/plain", "f1", "notes.txt.bak.txt"},
      {"", "", "", "text/plain", "f1", "f1.txt"},
      {"", "F1.TXT", "", "text/plain", "f1", "F1.TXT"},
      {"", "notes", "", "application/octet-stream", "f1", "notes"},
      {"", "", "", "application/octet-stream", "f1", "f1"},
      {"", "page", "", "text/html", "f1", "page.html"},
      {"", "html", "", "text/html", "f1", "html.html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileName(c.disposition, c.objectName, c.objectExt, c.mediaType, c.fileID), c.want)
        << c.disposition << "|" << c.objectName << "|" << c.objectExt << "|" << c.mediaType;
  }
}

// An extension the name already carries, in any case or in its other
// common spelling, is not appended again; anything else is.
TEST(FileName, NeverDoublesAnExtension) {
  struct Case {
    std::string objectName, objectExt, mediaType;
    std::string want;
  };
  const Case cases[] = {
      {"Report.pdf", ".pdf", "application/pdf", "Report.pdf"},
      {"Report.PDF", ".pdf", "application/octet-stream", "Report.PDF"},
      {"Report.pdf", ".PDF", "application/octet-stream", "Report.pdf"},
      {"photo.jpeg", ".jpg", "image/jpeg", "photo.jpeg"},
      {"photo.JPG", ".jpeg", "image/jpeg", "photo.JPG"},
      {"scan.tif", ".tiff", "image/tiff", "scan.tif"},
      {"scan.TIFF", ".tif", "image/tiff", "scan.TIFF"},
      {"page.htm", "", "text/html", "page.htm"},
      {"page.HTML", ".htm", "text/html", "page.HTML"},
      {"clip.mpeg", ".mpg", "video/mpeg", "clip.mpeg"},
      {"clip.mpg", ".mpeg", "video/mpeg", "clip.mpg"},
      {"config.yml", ".yaml", "text/plain", "config.yml"},
      {"config.yaml", ".yml", "text/plain", "config.yaml"},
      // Other types, other spellings and bare words still get the extension.
      {"photo.png", ".jpg", "image/jpeg", "photo.png.jpg"},
      {"photo.jpe", ".jpg", "image/jpeg", "photo.jpe.jpg"},
      {"Reportpdf", ".pdf", "application/pdf", "Reportpdf.pdf"},
      {"pdf", ".pdf", "application/pdf", "pdf.pdf"},
      {"notes.md.txt", ".md", "text/markdown", "notes.md.txt.md"},
      {"archive.tar", ".gz", "application/gzip", "archive.tar.gz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileName("", c.objectName, c.objectExt, c.mediaType, "f1"), c.want)
        << c.objectName << "|" << c.objectExt << "|" << c.mediaType;
  }
}

// A file_ext the lookup must not use (a dot in it, too long, empty) leaves
// the name to the media type.
TEST(FileName, RejectedObjectExtensionLeavesTheMediaType) {
  for (std::string raw : {std::string("tar.gz"), std::string(17, 'x'), std::string()}) {
    std::string ext = fileExtAllowed(raw) ? "." + raw : "";
    EXPECT_EQ(fileName("", "archive", ext, "application/zip", "f1"), "archive.zip") << raw;
  }
}

}  // namespace
}  // namespace qm::filetools
