// What Windows reads from Brindel.exe before any of its code runs: the version record shown in
// the file's properties, the application manifest and the icon group.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls_windows.h"
#include "settings.h"
#include "support/process.h"

namespace brindel {
namespace {

std::wstring launcherPath() { return *sys::toWide(test::programPath(BRINDEL_TEST_LAUNCHER)); }

std::wstring w(std::string_view s) { return *sys::toWide(s); }

class Exe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = ::LoadLibraryExW(launcherPath().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  }
  static void TearDownTestSuite() {
    if (module_) ::FreeLibrary(module_);
  }
  void SetUp() override {
    ASSERT_NE(module_, nullptr) << "Brindel.exe illisible : " << sys::systemMessage(::GetLastError());
  }

  static std::string resource(const wchar_t* name, const wchar_t* type) {
    HRSRC r = ::FindResourceW(module_, name, type);
    if (!r) return {};
    HGLOBAL g = ::LoadResource(module_, r);
    return std::string(static_cast<const char*>(::LockResource(g)), ::SizeofResource(module_, r));
  }

  static inline HMODULE module_ = nullptr;
};

TEST_F(Exe, FrenchVersionRecord) {
  EXPECT_NE(::FindResourceExW(module_, RT_VERSION, MAKEINTRESOURCEW(1), MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH)),
            nullptr);
  const std::wstring path = launcherPath();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> data(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, data.data()));

  struct Translation {
    WORD language, codePage;
  }* tr = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len));
  ASSERT_EQ(len, sizeof(Translation));
  EXPECT_EQ(tr->language, 0x040C);
  EXPECT_EQ(tr->codePage, 1200);

  const std::string title(settings::serverTitle);
  const std::string version(settings::launcherVersion);
  const std::vector<std::pair<const wchar_t*, std::string>> strings = {
      {L"FileDescription", "Launcher du serveur " + title},
      {L"ProductName", title},
      {L"FileVersion", version},
      {L"ProductVersion", version},
      {L"InternalName", "Brindel"},
      {L"OriginalFilename", "Brindel.exe"},
  };
  for (const auto& [key, want] : strings) {
    wchar_t* value = nullptr;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040C04B0\\") + key;
    ASSERT_TRUE(::VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &len))
        << *sys::toUtf8(key);
    EXPECT_EQ(std::wstring(value), w(want)) << *sys::toUtf8(key);
  }

  VS_FIXEDFILEINFO* fixed = nullptr;
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  const std::string numeric = fmt::format("{}.{}.{}.{}", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                                          HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  EXPECT_TRUE(numeric == version || numeric == version + ".0") << numeric;
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(Exe, ApplicationManifest) {
  int manifests = 0;
  auto count = [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR n) -> BOOL {
    ++*reinterpret_cast<int*>(n);
    return TRUE;
  };
  ::EnumResourceNamesW(module_, RT_MANIFEST, count, reinterpret_cast<LONG_PTR>(&manifests));
  EXPECT_EQ(manifests, 1) << "un seul manifeste, celui du programme";

  const std::string m = resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_FALSE(m.empty());
  const std::vector<std::pair<const char*, const char*>> wanted = {
      {"identité", R"(<assemblyIdentity[^>]*\bname="Brindel"[^>]*\bversion="1\.0\.0\.0")"},
      {"description", R"(<description>Lanceur du jeu Korvo 1\.29 du serveur de la classe</description>)"},
      {"droits", R"(<requestedExecutionLevel[^>]*\blevel="asInvoker")"},
      {"dpiAware", R"(<dpiAware[^>]*>\s*false\s*</dpiAware>)"},
      {"dpiAwareness", R"(<dpiAwareness[^>]*>\s*unaware\s*</dpiAwareness>)"},
      {"Windows 10", R"(<supportedOS[^>]*Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}")"},
      {"Common Controls", R"(name="Microsoft\.Windows\.Common-Controls"[^>]*version="6\.0\.0\.0")"},
  };
  for (const auto& [what, pattern] : wanted) EXPECT_TRUE(std::regex_search(m, std::regex(pattern))) << what << "\n" << m;
  EXPECT_FALSE(std::regex_search(m, std::regex("requireAdministrator|highestAvailable")));
}

TEST_F(Exe, IconGroupAppWithFiveImages) {
  const std::string group = resource(L"APP", RT_GROUP_ICON);
  ASSERT_GE(group.size(), 6u) << "groupe d'icônes APP absent";
  const auto* p = reinterpret_cast<const unsigned char*>(group.data());
  const int type = p[2] | p[3] << 8, count = p[4] | p[5] << 8;
  EXPECT_EQ(type, 1);
  ASSERT_EQ(count, 5);
  ASSERT_EQ(group.size(), 6u + 14u * count);
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const unsigned char* e = p + 6 + 14 * i;
    sizes.push_back(e[0] == 0 ? 256 : e[0]);
    const int id = e[12] | e[13] << 8;
    EXPECT_FALSE(resource(MAKEINTRESOURCEW(id), RT_ICON).empty()) << "image " << id;
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 256}));
}

}  // namespace
}  // namespace brindel
