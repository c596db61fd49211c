#include "game/config_xml.h"

#include <array>

#include "platform/platform.h"

namespace brindel {

namespace {

struct Line {
  int tabs;
  std::string_view text;
};

// "%s" marks where a port goes: the login port on the connserver line, the data port on
// the first dataserver line. The client is picky about the two forms of empty elements.
constexpr std::array<Line, 37> kLines{{
    {0, "<config>"},
    {0, ""},
    {1, "<delay value=\"500\"/>"},
    {1, "<rdelay value=\"3000\"/>"},
    {1, "<rcount value=\"10\"/>"},
    {0, ""},
    {1,
     "<!-- Ecrit par le launcher : le client parle au tunnel TLS local et au serveur de donnees local, jamais au "
     "reseau directement. -->"},
    {1, "<conf name=\"Serveur pedagogique\">"},
    {2, "<connserver name=\"Serveur pedagogique\" ip=\"127.0.0.1\" port=\"%s\" />"},
    {2, "<dataserver url=\"http://127.0.0.1:%s/\" priority=\"2\" />"},
    {2, "<dataserver url=\"data/\" type=\"local\" priority=\"3\" />"},
    {1, "</conf>"},
    {0, ""},
    {1, "<cacheasbitmap>"},
    {2, "<cache element=\"ExternalContainer/InteractionCell\" value=\"false\" />"},
    {2, "<cache element=\"ExternalContainer/Ground\" value=\"false\" />"},
    {2, "<cache element=\"ExternalContainer/Object1\" value=\"false\" />"},
    {2, "<cache element=\"ExternalContainer/Object2\" value=\"false\" />"},
    {2, "<cache element=\"ExternalContainer/Zone\" value=\"false\" />"},
    {2, "<cache element=\"ExternalContainer/Select\" value=\"false\" />"},
    {2, "<cache element=\"ExternalContainer/Grid\" value=\"false\" />"},
    {2, "<cache element=\"ExternalContainer/Pointer\" value=\"false\" />"},
    {2, "<cache element=\"GAPI/UI\" value=\"false\" />"},
    {2, "<cache element=\"GAPI/UITop\" value=\"false\" />"},
    {2, "<cache element=\"GAPI/Popup\" value=\"false\" />"},
    {2, "<cache element=\"GAPI/UIUltimate\" value=\"false\" />"},
    {2, "<cache element=\"GAPI/Cursor\" value=\"false\" />"},
    {2, "<cache element=\"mapHandler/BACKGROUND\" value=\"false\" />"},
    {2, "<cache element=\"mapHandler/Cell/Ground\" value=\"false\" />"},
    {2, "<cache element=\"mapHandler/Cell/Object1\" value=\"false\" />"},
    {2, "<cache element=\"mapHandler/Cell/Object2\" value=\"false\" />"},
    {2, "<cache element=\"mapHandler/Cell/ObjectExternal\" value=\"false\" />"},
    {2, "<cache element=\"Zone/Zone\" value=\"true\" />"},
    {2, "<cache element=\"Zone/Pointers\" value=\"true\" />"},
    {1, "</cacheasbitmap>"},
    {0, ""},
    {0, "</config>"},
}};

constexpr std::size_t kLoginPortLine = 8;  // zero-based
constexpr std::size_t kDataPortLine = 9;

void appendFilled(std::string& out, std::string_view text, std::string_view port) {
  auto at = text.find("%s");
  out.append(text.substr(0, at));
  out.append(port);
  out.append(text.substr(at + 2));
}

}  // namespace

std::string configXML(std::string_view loginPort, std::string_view dataPort) {
  std::string out;
  out.reserve(1700);
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    out.append(static_cast<std::size_t>(kLines[i].tabs), '\t');
    // Ports go in as they are: they come from the build settings, never from outside.
    if (i == kLoginPortLine) appendFilled(out, kLines[i].text, loginPort);
    else if (i == kDataPortLine) appendFilled(out, kLines[i].text, dataPort);
    else out.append(kLines[i].text);
    out.push_back('\n');
  }
  return out;
}

Status writeConfigXML(const std::string& dir, std::string_view loginPort, std::string_view dataPort) {
  if (auto err = makeDirs(dir)) return err;
  return replaceFile(joinPath(dir, "config.xml"), configXML(loginPort, dataPort), ".tmp");
}

}  // namespace brindel
