#include "bridge/config_xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;

// The document as the client expects it: tab count and text of each line.
const std::vector<std::pair<int, std::string>> kExpected = {
    {0, "<config>"},
    {0, ""},
    {1, R"(<delay value="500"/>)"},
    {1, R"(<rdelay value="3000"/>)"},
    {1, R"(<rcount value="10"/>)"},
    {0, ""},
    {1, "<!-- Ecrit par le launcher : le client parle au tunnel TLS local et au serveur de donnees local, jamais au "
        "reseau directement. -->"},
    {1, R"(<conf name="Serveur pedagogique">)"},
    {2, R"(<connserver name="Serveur pedagogique" ip="127.0.0.1" port="4444" />)"},
    {2, R"(<dataserver url="http://127.0.0.1:4446/" priority="2" />)"},
    {2, R"(<dataserver url="data/" type="local" priority="3" />)"},
    {1, "</conf>"},
    {0, ""},
    {1, "<cacheasbitmap>"},
    {2, R"(<cache element="ExternalContainer/InteractionCell" value="false" />)"},
    {2, R"(<cache element="ExternalContainer/Ground" value="false" />)"},
    {2, R"(<cache element="ExternalContainer/Object1" value="false" />)"},
    {2, R"(<cache element="ExternalContainer/Object2" value="false" />)"},
    {2, R"(<cache element="ExternalContainer/Zone" value="false" />)"},
    {2, R"(<cache element="ExternalContainer/Select" value="false" />)"},
    {2, R"(<cache element="ExternalContainer/Grid" value="false" />)"},
    {2, R"(<cache element="ExternalContainer/Pointer" value="false" />)"},
    {2, R"(<cache element="GAPI/UI" value="false" />)"},
    {2, R"(<cache element="GAPI/UITop" value="false" />)"},
    {2, R"(<cache element="GAPI/Popup" value="false" />)"},
    {2, R"(<cache element="GAPI/UIUltimate" value="false" />)"},
    {2, R"(<cache element="GAPI/Cursor" value="false" />)"},
    {2, R"(<cache element="mapHandler/BACKGROUND" value="false" />)"},
    {2, R"(<cache element="mapHandler/Cell/Ground" value="false" />)"},
    {2, R"(<cache element="mapHandler/Cell/Object1" value="false" />)"},
    {2, R"(<cache element="mapHandler/Cell/Object2" value="false" />)"},
    {2, R"(<cache element="mapHandler/Cell/ObjectExternal" value="false" />)"},
    {2, R"(<cache element="Zone/Zone" value="true" />)"},
    {2, R"(<cache element="Zone/Pointers" value="true" />)"},
    {1, "</cacheasbitmap>"},
    {0, ""},
    {0, "</config>"},
};

std::vector<std::string> splitLines(const std::string& doc) {
  std::vector<std::string> lines;
  std::string::size_type start = 0, nl;
  while ((nl = doc.find('\n', start)) != std::string::npos) {
    lines.push_back(doc.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, doc.size()) << "the last line must end with a line feed";
  return lines;
}

TEST(ConfigXML, DefaultPortsGiveTheClientsDocumentByteForByte) {
  const std::string doc = configXML("4444", "4446");
  EXPECT_EQ(doc.size(), 1619u);
  EXPECT_EQ(doc.find('\r'), std::string::npos);
  EXPECT_EQ(doc.substr(0, 9), "<config>\n") << "no BOM, no XML declaration";

  const auto lines = splitLines(doc);
  ASSERT_EQ(lines.size(), kExpected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("ligne " + std::to_string(i + 1));
    EXPECT_EQ(lines[i], std::string(kExpected[i].first, '\t') + kExpected[i].second);
  }
}

TEST(ConfigXML, PortsGoOnTheirLinesAsGiven) {
  struct Case {
    std::string login, data;
  };
  for (const Case& c : {Case{"1", "65535"}, Case{"5555", "80"}, Case{"44444", "4"}}) {
    SCOPED_TRACE(c.login + "/" + c.data);
    const std::string doc = configXML(c.login, c.data);
    EXPECT_EQ(doc.size(), 1619u - 8 + c.login.size() + c.data.size());
    const auto lines = splitLines(doc);
    ASSERT_EQ(lines.size(), 37u);
    EXPECT_EQ(lines[8], "\t\t<connserver name=\"Serveur pedagogique\" ip=\"127.0.0.1\" port=\"" + c.login + "\" />");
    EXPECT_EQ(lines[9], "\t\t<dataserver url=\"http://127.0.0.1:" + c.data + "/\" priority=\"2\" />");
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
