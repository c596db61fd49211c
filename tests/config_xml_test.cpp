#include "game/config_xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;

// The document as the client expects it, kept byte for byte (tabs, LF, no BOM) in a file of its
// own so that a change shows as a diff of the document rather than of a table.
std::string golden() { return readText(BRINDEL_TEST_SOURCE_DIR "/tests/data/config.xml"); }

// The golden document with the two ports of its default run replaced.
std::string goldenWith(const std::string& login, const std::string& data) {
  std::string doc = golden();
  auto put = [&doc](const std::string& from, const std::string& to) {
    const auto at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
    EXPECT_EQ(doc.find(from), std::string::npos) << from << " must appear once";
  };
  put("port=\"4444\"", "port=\"" + login + "\"");
  put("127.0.0.1:4446/", "127.0.0.1:" + data + "/");
  return doc;
}

TEST(ConfigXML, DefaultPortsGiveTheClientsDocumentByteForByte) {
  const std::string want = golden();
  ASSERT_EQ(want.size(), 1619u) << "the golden file was altered (line endings?)";
  EXPECT_EQ(configXML("4444", "4446"), want);
}

TEST(ConfigXML, PortsGoOnTheirLinesAsGiven) {
  struct Case {
    std::string login, data;
  };
  for (const Case& c : {Case{"1", "65535"}, Case{"5555", "80"}, Case{"44444", "4"}}) {
    SCOPED_TRACE(c.login + "/" + c.data);
    EXPECT_EQ(configXML(c.login, c.data), goldenWith(c.login, c.data));
  }
}

TEST(WriteConfigXML, CreatesTheClientFolderAndTheFile) {
  TempDir tmp;
  const std::string dir = tmp / "base/client";
  ASSERT_FALSE(writeConfigXML(dir, "4444", "4446"));
  EXPECT_EQ(readText(dir + "/config.xml"), configXML("4444", "4446"));
  EXPECT_FALSE(statPath(dir + "/config.xml.tmp")) << "the temporary file must not stay";
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/config.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  EXPECT_EQ(st.st_mode & 0644, 0644u);
}

TEST(WriteConfigXML, ReplacesAHandEditedFileAndALeftoverTemporary) {
  TempDir tmp;
  const std::string dir = tmp / "client";
  writeText(dir + "/config.xml", "<config><conf name=\"ailleurs\"/></config>\r\n");
  writeText(dir + "/config.xml.tmp", std::string(5000, 'x'));  // longer than the document
  ASSERT_FALSE(writeConfigXML(dir, "4444", "4446"));
  EXPECT_EQ(readText(dir + "/config.xml"), configXML("4444", "4446"));
  EXPECT_FALSE(statPath(dir + "/config.xml.tmp"));
}

TEST(WriteConfigXML, FailuresLeaveTheOldFileAlone) {
  TempDir tmp;
  // The client folder's place is taken by a file.
  writeText(tmp / "client", "pas un dossier");
  EXPECT_TRUE(writeConfigXML(tmp / "client", "4444", "4446"));
  EXPECT_EQ(readText(tmp / "client"), "pas un dossier");

  // The temporary name is held by a folder that cannot be removed: the old configuration
  // stays as it was.
  const std::string dir = tmp / "other";
  writeText(dir + "/config.xml", "ancien");
  writeText(dir + "/config.xml.tmp/plein", "x");
  auto err = writeConfigXML(dir, "4444", "4446");
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("config.xml.tmp"), std::string::npos) << err->message();
  EXPECT_EQ(readText(dir + "/config.xml"), "ancien");
}

}  // namespace
}  // namespace brindel
