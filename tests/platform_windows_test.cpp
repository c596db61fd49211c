// The Windows platform layer, run under Wine (scripts/test-windows.sh) or on Windows.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "game/dataserver.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/syscalls_windows.h"

namespace brindel {
namespace {

namespace fs = std::filesystem;

std::string u8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A fresh folder whose own name is not ASCII, removed at the end.
class WinTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t buf[MAX_PATH + 1];
    ASSERT_GT(::GetTempPathW(MAX_PATH + 1, buf), 0u);
    root_ = fs::path(buf) / (L"brindel-\u00e9l\u00e8ve-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64()));
    fs::create_directories(root_);
  }
  // By hand, in the long form: std::filesystem stops at MAX_PATH here.
  static void removeTree(const std::wstring& dir) {
    WIN32_FIND_DATAW d;
    HANDLE h = ::FindFirstFileW((dir + L"\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = d.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring full = dir + L"\\" + name;
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          removeTree(full);
        } else {
          ::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
          ::DeleteFileW(full.c_str());
        }
      } while (::FindNextFileW(h, &d));
      ::FindClose(h);
    }
    ::RemoveDirectoryW(dir.c_str());
  }
  void TearDown() override { removeTree(L"\\\\?\\" + root_.wstring()); }
  std::string path(const std::wstring& rel) const { return u8(root_ / rel); }
  fs::path wide(const std::wstring& rel) const { return root_ / rel; }

  fs::path root_;
};

TEST(Utf16, RoundTripsEveryPlane) {
  const std::vector<std::string> texts = {
      "", "launcher.log", "C:\\Users\\\xc3\x89l\xc3\xa8ve\\AppData\\Local", "\xe6\x97\xa5\xe6\x9c\xac",
      "\xf0\x9f\x8e\xae manette",  // outside the basic plane: a surrogate pair in UTF-16
  };
  for (const auto& t : texts) {
    auto w = sys::toWide(t);
    ASSERT_TRUE(w.ok()) << t;
    auto back = sys::toUtf8(*w);
    ASSERT_TRUE(back.ok()) << t;
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(*sys::toWide("\xc3\x89l\xc3\xa8ve"), L"\u00c9l\u00e8ve");
  EXPECT_EQ(sys::toWide("\xf0\x9f\x8e\xae")->size(), 2u);
}

TEST(Utf16, RefusesWhatCannotCrossTheBoundary) {
  const std::vector<std::string> bad = {std::string("jeu\0.exe", 8), "\xc3", "\xff\xfe", "\xed\xa0\x80"};
  for (const auto& t : bad) EXPECT_FALSE(sys::toWide(t).ok()) << testing::PrintToString(t);
  EXPECT_FALSE(sys::toUtf8(std::wstring(1, wchar_t(0xD800))).ok());  // lone surrogate
}

TEST(Paths, SeparatorsAndParents) {
  EXPECT_EQ(kPathSeparator, '\\');
  struct Join {
    const char *a, *b, *want;
  };
  for (const Join& c : std::vector<Join>{{"C:\\Brindel", "client", "C:\\Brindel\\client"},
                                         {"C:\\Brindel\\", "client", "C:\\Brindel\\client"},
                                         {"C:/Brindel/", "client", "C:/Brindel/client"},
                                         {"", "client", "client"},
                                         {"C:", "x", "C:x"}})
    EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;

  struct Parent {
    const char *p, *want;
  };
  for (const Parent& c : std::vector<Parent>{{"C:\\Brindel\\client\\korvo.exe", "C:\\Brindel\\client"},
                                             {"C:\\Brindel\\client\\", "C:\\Brindel"},
                                             {"C:/Brindel/client/korvo.exe", "C:/Brindel/client"},
                                             {"C:\\korvo.exe", "C:\\"},
                                             {"C:\\", "C:\\"},
                                             {"korvo.exe", "."},
                                             {"\\\\serveur\\partage\\jeu.exe", "\\\\serveur\\partage\\"},
                                             {"Brindel\\launcher.log", "Brindel"}})
    EXPECT_EQ(parentDir(c.p), c.want) << c.p;

  EXPECT_EQ(fromSlashes("data/lang/versions_fr.txt"), "data\\lang\\versions_fr.txt");
}

TEST_F(WinTemp, NonAsciiFoldersHoldTheirRealNames) {
  const std::string dir = path(L"Users\\\u00c9l\u00e8ve\\AppData\\Local\\Brindel");
  ASSERT_FALSE(makeDirs(dir));
  const std::string file = joinPath(dir, "journal-\xc3\xa9t\xc3\xa9.log");
  ASSERT_FALSE(writeFile(file, "ligne 1\n"));

  // The system sees the UTF-16 name, not the UTF-8 bytes read in some code page.
  EXPECT_NE(::GetFileAttributesW(wide(L"Users\\\u00c9l\u00e8ve\\AppData\\Local\\Brindel\\journal-\u00e9t\u00e9.log").c_str()),
            INVALID_FILE_ATTRIBUTES);
  auto content = readFile(file);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(*content, "ligne 1\n");

  auto st = statPath(file);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->isRegular);
  EXPECT_FALSE(st->isDir);
  EXPECT_EQ(st->size, 8);
  EXPECT_TRUE(statPath(dir)->isDir);
  // Forward slashes are accepted as well.
  EXPECT_TRUE(statPath(path(L"Users") + "/\xc3\x89l\xc3\xa8ve/AppData").ok());
}

TEST_F(WinTemp, ModificationTimeIsUnixNanoseconds) {
  const std::string file = path(L"f.bin");
  ASSERT_FALSE(writeFile(file, "x"));
  HANDLE h = ::CreateFileW(wide(L"f.bin").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 2026-10-29T12:00:00Z plus 1.5 s, in 100 ns steps since 1601.
  const std::int64_t unixSeconds = 1793275200;
  const std::int64_t ticks = (unixSeconds * 10'000'000LL) + 116444736000000000LL + 15'000'000;
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
  ::CloseHandle(h);
  EXPECT_EQ(statPath(file)->mtimeNs, unixSeconds * 1'000'000'000LL + 1'500'000'000LL);
}

TEST_F(WinTemp, MissingFilesAndFoldersAreErrNotExist) {
  for (const std::string& p : {path(L"absent.txt"), path(L"absent\\dossier\\fichier.txt")}) {
    auto st = statPath(p);
    ASSERT_FALSE(st.ok()) << p;
    EXPECT_TRUE(st.error().is(errNotExist)) << st.error().message();
    EXPECT_EQ(st.error().message(), "état de " + p + " : fichier ou dossier introuvable");
    auto rd = readFile(p);
    ASSERT_FALSE(rd.ok());
    EXPECT_TRUE(rd.error().is(errNotExist));
    auto rm = removeFile(p);
    ASSERT_TRUE(rm);
    EXPECT_TRUE(rm->is(errNotExist));
  }
  auto mv = renameReplace(path(L"absent.txt"), path(L"cible.txt"));
  ASSERT_TRUE(mv);
  EXPECT_TRUE(mv->is(errNotExist));
}

TEST_F(WinTemp, MakeDirsCreatesParentsAndRefusesAFileInTheWay) {
  ASSERT_FALSE(makeDirs(path(L"a\\b\\c")));
  ASSERT_FALSE(makeDirs(path(L"a\\b\\c")));  // already there
  EXPECT_TRUE(statPath(path(L"a\\b\\c"))->isDir);
  ASSERT_FALSE(writeFile(path(L"a\\fichier"), "x"));
  auto err = makeDirs(path(L"a\\fichier\\sous"));
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("création du dossier"), std::string::npos) << err->message();
}

TEST_F(WinTemp, RenameReplacesAnExistingFile) {
  const std::string from = path(L"state.json.tmp"), to = path(L"state.json");
  ASSERT_FALSE(writeFile(to, "ancien"));
  ASSERT_FALSE(writeFile(from, "nouveau"));
  ASSERT_FALSE(renameReplace(from, to));
  EXPECT_EQ(*readFile(to), "nouveau");
  EXPECT_FALSE(statPath(from).ok());

  // The running launcher's own executable is swapped by renames while it runs: a file held
  // open (as an executable image is) can still be renamed.
  ASSERT_FALSE(writeFile(path(L"Brindel.exe"), "build 1"));
  auto held = File::open(path(L"Brindel.exe"), File::Mode::Read);
  ASSERT_TRUE(held.ok());
  ASSERT_FALSE(renameReplace(path(L"Brindel.exe"), path(L"Brindel.exe.ancien")));
  ASSERT_FALSE(writeFile(path(L"Brindel.exe.nouveau"), "build 2"));
  ASSERT_FALSE(renameReplace(path(L"Brindel.exe.nouveau"), path(L"Brindel.exe")));
  char buf[16];
  auto n = held->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "build 1");
  EXPECT_EQ(*readFile(path(L"Brindel.exe")), "build 2");
}

TEST_F(WinTemp, ReadOnlyFiles) {
  // A permission without write access makes a read-only file.
  ASSERT_FALSE(writeFile(path(L"lecture-seule.txt"), "x", 0444));
  EXPECT_TRUE(::GetFileAttributesW(wide(L"lecture-seule.txt").c_str()) & FILE_ATTRIBUTE_READONLY);

  // As on POSIX, the folder's rights decide removal and replacement, not the file's flag.
  ASSERT_FALSE(writeFile(path(L"repare.tmp"), "bon"));
  ASSERT_FALSE(renameReplace(path(L"repare.tmp"), path(L"lecture-seule.txt")));
  EXPECT_EQ(*readFile(path(L"lecture-seule.txt")), "bon");
  ASSERT_FALSE(writeFile(path(L"ancien"), "x", 0444));
  ASSERT_FALSE(removeFile(path(L"ancien")));
  EXPECT_FALSE(statPath(path(L"ancien")).ok());
}

TEST_F(WinTemp, ReadOnlyFileCannotBeOpenedForWriting) {
  const std::string log = path(L"launcher.log");
  ASSERT_FALSE(writeFile(log, "2026/10/29 12:00:00 d\xc3\xa9" "but\n"));
  ASSERT_TRUE(::SetFileAttributesW(wide(L"launcher.log").c_str(), FILE_ATTRIBUTE_READONLY));
  HANDLE probe = ::CreateFileW(wide(L"launcher.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    // Wine keeps the flag as Unix permissions, which do not bind the superuser; the test
    // script runs this case again from an ordinary account, where it must hold.
    ASSERT_FALSE(getEnv("BRINDEL_TEST_READONLY_BINDS")) << "l'attribut lecture seule n'est pas appliqué";
    GTEST_SKIP() << "le système n'applique pas l'attribut lecture seule à ce compte (Wine lancé en root)";
  }
  // Opening it to append or to rewrite fails with a French message that names it.
  for (auto mode : {File::Mode::Append, File::Mode::Truncate}) {
    auto f = File::open(log, mode);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), "ouverture de " + log + " : permission refus\xc3\xa9" "e");
    EXPECT_FALSE(f.error().is(errNotExist));
  }
  EXPECT_EQ(*readFile(log), "2026/10/29 12:00:00 d\xc3\xa9" "but\n");
}

TEST_F(WinTemp, AppendAddsToTheEnd) {
  const std::string log = path(L"launcher.log");
  for (const char* line : {"un\n", "deux\n"}) {
    auto f = File::open(log, File::Mode::Append);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->write(line));
    ASSERT_FALSE(f->close());
  }
  EXPECT_EQ(*readFile(log), "un\ndeux\n");
  auto f = File::open(log, File::Mode::Read);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(f->seek(3));
  char buf[8];
  EXPECT_EQ(std::string(buf, *f->read(buf, sizeof buf)), "deux\n");
}

TEST_F(WinTemp, ReadingAFolderFails) {
  auto rd = readFile(u8(root_));
  ASSERT_FALSE(rd.ok());
  EXPECT_NE(rd.error().message().find("est un dossier"), std::string::npos) << rd.error().message();
}

TEST_F(WinTemp, PathsPastMaxPathWork) {
  std::wstring rel;
  for (int i = 0; i < 16; ++i) rel += L"dossier-assez-long-" + std::to_wstring(i) + L"\\";
  const std::string dir = path(rel);
  ASSERT_GT(dir.size(), 300u);
  ASSERT_FALSE(makeDirs(dir));
  const std::string file = joinPath(dir, "donn\xc3\xa9" "es.bin.part");
  ASSERT_FALSE(writeFile(file, "contenu"));
  EXPECT_EQ(statPath(file)->size, 7);
  ASSERT_FALSE(renameReplace(file, joinPath(dir, "donn\xc3\xa9" "es.bin")));
  EXPECT_EQ(*readFile(joinPath(dir, "donn\xc3\xa9" "es.bin")), "contenu");
  ASSERT_FALSE(removeFile(joinPath(dir, "donn\xc3\xa9" "es.bin")));

  // Relative, with forward slashes and a "..": the working folder completes it.
  std::string rel8 = *sys::toUtf8(rel);
  for (auto& c : rel8)
    if (c == '\\') c = '/';
  wchar_t before[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, before), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(root_.c_str()));
  const std::string relFile = rel8 + "absent/../relatif.txt";
  auto wrote = writeFile(relFile, "relatif");
  auto back = readFile(relFile);
  ::SetCurrentDirectoryW(before);
  ASSERT_FALSE(wrote) << wrote->message();
  EXPECT_EQ(*back, "relatif");
  EXPECT_EQ(*readFile(joinPath(dir, "relatif.txt")), "relatif");
}

TEST_F(WinTemp, AbsolutePathsAgainstTheWorkingFolder) {
  ASSERT_FALSE(makeDirs(path(L"\u00c9l\u00e8ve")));
  wchar_t before[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, before), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(root_.c_str()));
  auto rel = absolutePath("\xc3\x89l\xc3\xa8ve\\Brindel");
  auto abs = absolutePath("C:\\Brindel\\client");
  ::SetCurrentDirectoryW(before);
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  EXPECT_EQ(*rel, path(L"\u00c9l\u00e8ve\\Brindel"));
  EXPECT_EQ(*abs, "C:\\Brindel\\client");
}

// Links planted in a folder of the launcher: each is removed or refused, never written through.
TEST_F(WinTemp, PlantedLinksAreNeverWrittenThrough) {
  const std::string victim = path(L"ailleurs\\victime.txt");
  ASSERT_FALSE(makeDirs(path(L"ailleurs")));
  ASSERT_FALSE(makeDirs(path(L"base")));
  auto plant = [&](const std::wstring& at, const std::wstring& target, bool folder) {
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    return ::CreateSymbolicLinkW(wide(L"base\\" + at).c_str(), wide(target).c_str(), flags) != 0;
  };
  struct Case {
    const wchar_t* at;
    bool folder;
    std::function<Status(const Folder&)> run;
  };
  const Case cases[] = {
      {L"x.part", false,
       [](const Folder& f) -> Status {
         auto out = f.createNew("x.part");
         if (!out) return out.error();
         if (auto e = out->write("nouveau")) return e;
         return out->close();
       }},
      {L"state.json.tmp", false, [](const Folder& f) { return replaceFile(f, "state.json", "{}", ".tmp"); }},
      {L"config.xml.tmp", false, [](const Folder& f) { return replaceFile(f, "config.xml", "<x/>", ".tmp"); }},
      {L"launcher.log", false,
       [](const Folder& f) -> Status {
         auto log = openLogFile(f.path());
         if (!log) return log.error();
         if (auto e = log->write("ligne\n")) return e;
         return log->close();
       }},
      {L"data", true,
       [](const Folder& f) -> Status {
         auto d = f.enter("data", true);
         if (!d) return d.error();
         return replaceFile(*d, "f.txt", "dedans", ".part");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(u8(c.at));
    ASSERT_FALSE(writeFile(victim, "à ne pas toucher"));
    if (!plant(c.at, c.folder ? L"ailleurs" : L"ailleurs\\victime.txt", c.folder))
      GTEST_SKIP() << "liens symboliques indisponibles ici (" << ::GetLastError() << ")";
    auto base = Folder::open(path(L"base"));
    ASSERT_TRUE(base);
    auto st = base->status(u8(c.at));
    // Wine 8 makes a link that its own attribute queries cannot see: nothing to attack then.
    if (!st && st.error().is(errNotExist)) GTEST_SKIP() << "lien planté invisible ici : " << st.error().message();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->isLink);
    EXPECT_FALSE(base->openRead(u8(c.at)));  // a link is never read as a file

    auto err = c.run(*base);
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(readFile(victim).value(), "à ne pas toucher");
    EXPECT_FALSE(fs::exists(wide(L"ailleurs\\f.txt")));
    auto after = linkStatus(path(L"base\\") + u8(c.at));
    if (c.folder) {
      ASSERT_TRUE(after);
      EXPECT_TRUE(after->isDir && !after->isLink);
    } else if (after) {
      EXPECT_FALSE(after->isLink);
    }
  }
}

TEST(Environment, WideValuesComeBackAsUtf8) {
  ASSERT_EQ(::_wputenv_s(L"BRINDEL_TEST_DOSSIER", L"C:\\Users\\\u00c9l\u00e8ve\\AppData\\Local"), 0);
  auto v = getEnv("BRINDEL_TEST_DOSSIER");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "C:\\Users\\\xc3\x89l\xc3\xa8ve\\AppData\\Local");
  EXPECT_FALSE(getEnv("BRINDEL_TEST_JAMAIS_DEFINIE").has_value());
}

TEST(ExecutablePath, IsThisProgramWithoutTheLongPrefix) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_NE(exe->find(":\\"), std::string::npos) << *exe;
  EXPECT_NE(exe->rfind("\\\\?\\", 0), 0u) << *exe;
  const std::string name = "platform_windows_test.exe";
  ASSERT_GE(exe->size(), name.size());
  EXPECT_EQ(exe->substr(exe->size() - name.size()), name);
  EXPECT_TRUE(statPath(*exe)->isRegular);
}

TEST(SystemError, FrenchTextsAndTheSystemsOwn) {
  EXPECT_EQ(systemError("suppression de", "C:\\x", ERROR_ACCESS_DENIED).message(),
            "suppression de C:\\x : permission refusée");
  EXPECT_TRUE(systemError("état de", "C:\\x", ERROR_PATH_NOT_FOUND).is(errNotExist));
  EXPECT_FALSE(systemError("état de", "C:\\x", ERROR_ACCESS_DENIED).is(errNotExist));
  // What CreateFileW, MoveFileExW, ReadFile, WriteFile, CreateProcessW, ShellExecuteExW and the
  // waits document or are seen to return: a text of ours each, whatever the language of the
  // installed system.
  const DWORD codes[] = {
      ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES, ERROR_ACCESS_DENIED,
      ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, ERROR_BAD_FORMAT, ERROR_INVALID_DRIVE,
      ERROR_NOT_SAME_DEVICE, ERROR_WRITE_PROTECT, ERROR_NOT_READY, ERROR_SHARING_VIOLATION,
      ERROR_LOCK_VIOLATION, ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL, ERROR_NOT_SUPPORTED, ERROR_BAD_NETPATH,
      ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS, ERROR_INVALID_PARAMETER, ERROR_INVALID_NAME, ERROR_DIR_NOT_EMPTY,
      ERROR_BAD_EXE_FORMAT, ERROR_EXE_MACHINE_TYPE_MISMATCH, ERROR_FILENAME_EXCED_RANGE, ERROR_DIRECTORY,
      ERROR_DELETE_PENDING, 740 /* elevation required */, 225 /* virus infected */, ERROR_NO_ASSOCIATION,
      ERROR_CANCELLED, ERROR_USER_MAPPED_FILE, 1295 /* disk quota exceeded */, ERROR_FILE_CORRUPT,
      ERROR_NO_UNICODE_TRANSLATION, ERROR_INVALID_REPARSE_DATA, WAIT_TIMEOUT};
  for (DWORD code : codes) {
    const std::string m = systemError("démarrage de", "C:\\x", static_cast<int>(code)).message();
    EXPECT_EQ(m.find("erreur système"), std::string::npos) << code << " : " << m;
    EXPECT_EQ(m.find(sys::systemMessage(code)), std::string::npos) << code << " : " << m;
  }
  // Outside the table, never the system's text in another language: the number, and the
  // system's French text when it has one.
  EXPECT_EQ(systemError("écriture de", "C:\\x", 0x2fffffff).message(), "écriture de C:\\x : erreur système 805306367");
  EXPECT_NE(sys::systemMessage(ERROR_FILE_NOT_FOUND), "");
  EXPECT_EQ(sys::systemMessage(0x2fffffff), "erreur système 805306367");
}

// ---- between launcher processes ----

using namespace std::chrono_literals;

TEST_F(WinTemp, OneLockHolderAtATime) {
  const std::string lockPath = path(L"launcher.verrou");
  auto first = FileLock::tryAcquire(lockPath);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = FileLock::tryAcquire(lockPath);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(errLockBusy));
  EXPECT_EQ(second.error().message(), "verrouillage de " + lockPath + " : verrou tenu par un autre processus");

  std::thread lettingGo([&] {
    std::this_thread::sleep_for(300ms);
    first->release();
  });
  auto next = FileLock::acquire(lockPath, 10s);
  lettingGo.join();
  EXPECT_TRUE(next.ok()) << next.error().message();
  // The file stays, for whoever comes next to lock the same one.
  next->release();
  EXPECT_TRUE(statPath(lockPath)->isRegular);
}

// This program started again by the tests below, as a launcher build started by relaunch.
// BRINDEL_TEST_LOCK_CHILD: a lock file to take within 2 s, or "attendre" to live 2 s.
TEST(LockChild, TakesTheLockOrWaits) {
  const auto what = getEnv("BRINDEL_TEST_LOCK_CHILD");
  if (!what) GTEST_SKIP() << "seulement lancé par les tests de relance";
  if (*what == "attendre") {
    std::this_thread::sleep_for(2s);
    return;
  }
  auto lock = FileLock::acquire(*what, 2s);
  EXPECT_TRUE(lock.ok()) << lock.error().message();
}

Result<int> startThisProgram(const std::string& childEnv, bool wait) {
  EXPECT_EQ(::_wputenv_s(L"BRINDEL_TEST_LOCK_CHILD", sys::toWide(childEnv)->c_str()), 0);
  auto code = relaunch(*executablePath(), {"--gtest_filter=LockChild.*", "--gtest_brief=1"}, wait);
  EXPECT_EQ(::_wputenv_s(L"BRINDEL_TEST_LOCK_CHILD", L""), 0);
  return code;
}

TEST_F(WinTemp, RelaunchHandsTheHeldLocksToTheNewBuild) {
  const std::string lockPath = path(L"launcher.verrou");
  auto lock = FileLock::tryAcquire(lockPath);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  holdUntilRelaunch(std::move(*lock));
  // A start that fails keeps them.
  ASSERT_FALSE(relaunch(path(L"absent.exe"), {}, true).ok());
  EXPECT_FALSE(FileLock::tryAcquire(lockPath).ok());
  // The new build takes the lock while this process still waits for it.
  auto code = startThisProgram(lockPath, true);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(FileLock::tryAcquire(lockPath).ok());
}

TEST_F(WinTemp, ALockIsNeverInheritedByAChildProcess) {
  const std::string lockPath = path(L"x.verrou");
  auto lock = FileLock::tryAcquire(lockPath);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  // Outlives the release below; had it inherited the handle, the file would stay locked.
  ASSERT_TRUE(startThisProgram("attendre", false).ok());
  lock->release();
  EXPECT_TRUE(FileLock::tryAcquire(lockPath).ok());
}

TEST_F(WinTemp, TheRunningExecutableIsSwappedByTwoRenames) {
  const std::string exe = path(L"Brindel.exe"), fresh = exe + ".nouveau", old = exe + ".ancien";
  ASSERT_FALSE(writeFile(exe, "build 1"));
  ASSERT_FALSE(writeFile(fresh, "build 2"));
  auto running = File::open(exe, File::Mode::Read);
  ASSERT_TRUE(running.ok());
  ASSERT_FALSE(replaceRunningExecutable(exe, fresh, old));
  EXPECT_EQ(*readFile(exe), "build 2");
  EXPECT_EQ(*readFile(old), "build 1");
  EXPECT_FALSE(statPath(fresh).ok());

  // The second rename failing moves the running build back to its name. (The old build,
  // still open, would keep its name until closed, however deleted.)
  EXPECT_FALSE(running->close());
  ASSERT_FALSE(removeFile(old));
  auto err = replaceRunningExecutable(exe, path(L"absent.nouveau"), old);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(errNotExist)) << err->message();
  EXPECT_EQ(*readFile(exe), "build 2");
  EXPECT_FALSE(statPath(old).ok());
}

sys::Binding absentFunction{sys::Library::Shell32, "BrindelFonctionAbsente"};

TEST(BoundFunctions, AMissingOneFailsLikeASystemCall) {
  auto call = &sys::Bound<absentFunction, BOOL (*)(int)>::call;
  for (int i = 0; i < 2; ++i) {  // the failure is remembered, and reported each time
    ::SetLastError(0);
    EXPECT_FALSE(call(1));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
}

TEST(BoundFunctions, ComeFromTheSystemFolder) {
  EXPECT_EQ(sys::GetModuleHandleW(nullptr), ::GetModuleHandleW(nullptr));

  // The shell refuses a missing file without a dialog, with the system's reason.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = L"C:\\brindel-absent\\korvo.exe";
  info.nShow = SW_SHOWNORMAL;
  EXPECT_FALSE(sys::ShellExecuteExW(&info));
  EXPECT_NE(::GetLastError(), 0u);

  EXPECT_GT(sys::GetSystemMetrics(SM_CXSCREEN), -1);
  EXPECT_NE(sys::GetStockObject(WHITE_BRUSH), nullptr);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
  EXPECT_TRUE(sys::InitCommonControlsEx(&icc));

  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  for (const wchar_t* lib : {L"shell32.dll", L"user32.dll", L"gdi32.dll", L"comctl32.dll"}) {
    HMODULE m = ::GetModuleHandleW(lib);
    ASSERT_NE(m, nullptr) << "non chargée";
    wchar_t where[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(m, where, MAX_PATH), 0u);
    EXPECT_EQ(_wcsnicmp(where, system, n), 0) << "hors du dossier système";
  }

  int argc = 0;
  LPWSTR* argv = sys::CommandLineToArgvW(L"Brindel.exe -dir \"C:\\Users\\\u00c9l\u00e8ve\\jeu\" -headless", &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, 4);
  EXPECT_STREQ(argv[2], L"C:\\Users\\\u00c9l\u00e8ve\\jeu");
  ::LocalFree(argv);
}

// File answers leave through TransmitFile: whole files past one send, ranges from an offset,
// and several answers in turn on one connection.
TEST_F(WinTemp, DataServerSendsFilesAndRanges) {
  std::string big(3'000'001, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  ASSERT_FALSE(makeDirs(u8(root_ / "data/packs")));
  ASSERT_FALSE(makeDirs(u8(root_ / "data/lang")));
  ASSERT_FALSE(writeFile(u8(root_ / "data/packs/big.bin"), big));
  ASSERT_FALSE(writeFile(u8(root_ / "data/lang/versions_fr.txt"), "lang,fr,1\n"));
  auto listener = startDataServer("127.0.0.1:0", u8(root_ / "data"), Logger::memory());
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_FALSE(selfTestData((*listener)->address()));

  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::asio::ip::tcp::resolver resolver(io);
  const std::string addr = (*listener)->address();
  const auto colon = addr.rfind(':');
  stream.connect(resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
  boost::beast::flat_buffer buffer;
  struct Case {
    std::string range;
    unsigned status;
    std::string body;
  } cases[] = {
      {"", 200, big},
      {"bytes=2999990-", 206, big.substr(2'999'990)},
      {"bytes=65530-65545", 206, big.substr(65'530, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    http::request<http::empty_body> req{http::verb::get, "/packs/big.bin", 11};
    req.set(http::field::host, addr);
    if (!c.range.empty()) req.set(http::field::range, c.range);
    http::write(stream, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(8'000'000);
    http::read(stream, buffer, parser);
    EXPECT_EQ(parser.get().result_int(), c.status);
    EXPECT_TRUE(parser.get().body() == c.body) << parser.get().body().size() << " octets reçus";
  }
  (*listener)->close();
}

}  // namespace
}  // namespace brindel
