// Hostile trust files against the built module, a row each: a FIFO, a
// device, a directory, chains and loops of symbolic links, modes, owners
// and directories that others may write, a huge file, NUL, ESC and CRLF,
// a time after 2038, authority files of the same kinds, and an authority
// replaced in place. Each row names its outcome and the line the module
// logs; none may hold the fetch (each is bounded, and fails naming the row).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

#include "file_times.h"
#include "hostile_trust_fixture.h"

namespace {

using trusttest::HostileTrust;
using trusttest::NOBODY;
using trusttest::readFile;
using trusttest::withDir;
using trusttest::writeFile;

TEST_F(HostileTrust, EachFileIsJudgedAndNoneHoldsAFetch) {
  using FMake = std::function<void(const HostileTrust&, const std::string& strDir)>;
  struct tagRow {
    const char* pcWhat;
    FMake fnMake;    // makes DIR/trust (and what it names) in a new DIR
    bool bStranger;  // fetches from the camera of the stranger authority, else the pinned one
    bool bPicture;
    int iCurlCode;
    const char* pcLine;  // part of the one line the module logs; {DIR} is the row's folder
    bool bNeedsRoot = false;
  };
  const std::string strReadPin = "trust file {DIR}/trust read: 1 pinned keys, 0 authority";
  const std::string strRefused = "trust file {DIR}/trust refused: ";
  const tagRow astRows[] = {
      {"a plain file", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine());
       }, false, true, 0, strReadPin.c_str()},
      {"a FIFO", [](const HostileTrust&, const std::string& d) {
         ASSERT_EQ(mkfifo((d + "/trust").c_str(), 0644), 0);
       }, false, false, 60, "refused: not a regular file but a FIFO"},
      {"a link to a character device that never ends", [](const HostileTrust&,
                                                           const std::string& d) {
         ASSERT_EQ(symlink("/dev/zero", (d + "/trust").c_str()), 0);
       }, false, false, 60, "refused: not a regular file but a character device"},
      {"a directory", [](const HostileTrust&, const std::string& d) {
         ASSERT_EQ(mkdir((d + "/trust").c_str(), 0755), 0);
       }, false, false, 60, "refused: not a regular file but a directory"},
      {"a link to a good file", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/real", o.pinLine());
         ASSERT_EQ(symlink("real", (d + "/trust").c_str()), 0);
       }, false, true, 0, strReadPin.c_str()},
      {"a chain of three links", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/real", o.pinLine());
         ASSERT_EQ(symlink((d + "/real").c_str(), (d + "/c").c_str()), 0);
         ASSERT_EQ(symlink("c", (d + "/b").c_str()), 0);
         ASSERT_EQ(symlink("b", (d + "/trust").c_str()), 0);
       }, false, true, 0, strReadPin.c_str()},
      {"a loop of links", [](const HostileTrust&, const std::string& d) {
         ASSERT_EQ(symlink("loop", (d + "/trust").c_str()), 0);
         ASSERT_EQ(symlink("trust", (d + "/loop").c_str()), 0);
       }, false, false, 60, "refused: more than 16 symbolic links on the way to the file: a loop, or a chain too long"},
      {"a link to nothing", [](const HostileTrust&, const std::string& d) {
         ASSERT_EQ(symlink("gone", (d + "/trust").c_str()), 0);
       }, false, false, 60, "refused: a symbolic link to {DIR}/gone, which is not there"},
      {"a link into a directory every user may write", [](const HostileTrust& o,
                                                          const std::string& d) {
         ASSERT_EQ(mkdir((d + "/open").c_str(), 0777), 0);
         ASSERT_EQ(chmod((d + "/open").c_str(), 0777), 0);
         writeFile(d + "/open/trust", o.pinLine());
         ASSERT_EQ(symlink("open/trust", (d + "/trust").c_str()), 0);
       }, false, false, 60,
       "refused: it leads to {DIR}/open/trust, and its directory {DIR}/open is writable by "
       "every user"},
      {"writable by its group (0664)", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine(), 0664);
       }, false, false, 60, "refused: the file is writable by its group"},
      {"writable by every user (0666)", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine(), 0666);
       }, false, false, 60, "refused: the file is writable by every user"},
      {"owned by another user", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine());
         ASSERT_EQ(chown((d + "/trust").c_str(), NOBODY, NOBODY), 0);
       }, false, false, 60, "refused: the file is owned by user 65534, neither root nor", true},
      {"a link to a file of another user", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/real", o.pinLine());
         ASSERT_EQ(chown((d + "/real").c_str(), NOBODY, NOBODY), 0);
         ASSERT_EQ(symlink("real", (d + "/trust").c_str()), 0);
       }, false, false, 60, "refused: the file is owned by user 65534", true},
      {"in a directory its group may write", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine());
         ASSERT_EQ(chmod(d.c_str(), 0775), 0);
       }, false, false, 60, "refused: its directory {DIR} is writable by its group"},
      {"in a directory of another user", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine());
         ASSERT_EQ(chown(d.c_str(), NOBODY, NOBODY), 0);
       }, false, false, 60, "refused: its directory {DIR} is owned by user 65534", true},
      {"1 MiB and a byte", [](const HostileTrust& o, const std::string& d) {
         std::string strText = o.pinLine();
         strText += std::string((1 << 20) + 1 - strText.size(), '#');
         writeFile(d + "/trust", strText);
       }, false, false, 60, "refused: larger than 1048576 bytes (1048577)"},
      {"3 GiB (sparse)", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine());
         ASSERT_TRUE(zqtest::setFileSize((d + "/trust").c_str(), 3ull << 30));
       }, false, false, 60, "refused: larger than 1048576 bytes (3221225472)"},
      {"a NUL and an ESC sequence in a line", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust",
                   std::string("pin\0x\x1b[2J 1 2\n", 14) + o.pinLine());
       }, false, true, 0, "line 1: unknown rule \"pin\\x00x\\x1B[2J\""},
      {"CRLF line ends", [](const HostileTrust& o, const std::string& d) {
         std::string strLine = o.pinLine();
         strLine.insert(strLine.size() - 1, "\r");
         writeFile(d + "/trust", "# the yard\r\n" + strLine);
       }, false, true, 0, "trust file {DIR}/trust read: 1 pinned keys, 0 authority certificates, "
                          "0 bad lines."},
      {"modified in 2040", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/trust", o.pinLine());
         ASSERT_TRUE(zqtest::setModifiedSeconds((d + "/trust").c_str(), 2208988800));
       }, false, true, 0, strReadPin.c_str()},
      {"an authority file", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/ca.pem", o.strangerAuthority());
         writeFile(d + "/trust", o.authorityLine(d));
       }, true, true, 0, "trust file {DIR}/trust read: 0 pinned keys, 1 authority certificates"},
      {"an authority file that is a FIFO", [](const HostileTrust& o, const std::string& d) {
         ASSERT_EQ(mkfifo((d + "/ca.pem").c_str(), 0644), 0);
         writeFile(d + "/trust", o.authorityLine(d));
       }, true, false, 60,
       "line 1: authority file {DIR}/ca.pem refused: not a regular file but a FIFO"},
      {"an authority file its group may write", [](const HostileTrust& o, const std::string& d) {
         writeFile(d + "/ca.pem", o.strangerAuthority(), 0664);
         writeFile(d + "/trust", o.authorityLine(d));
       }, true, false, 60,
       "line 1: authority file {DIR}/ca.pem refused: the file is writable by its group"},
      {"an authority link to a device", [](const HostileTrust& o, const std::string& d) {
         ASSERT_EQ(symlink("/dev/zero", (d + "/ca.pem").c_str()), 0);
         writeFile(d + "/trust", o.authorityLine(d));
       }, true, false, 60,
       "line 1: authority file {DIR}/ca.pem refused: not a regular file but a character device"},
  };
  int iRow = 0;
  for (const tagRow& stRow : astRows) {
    SCOPED_TRACE(stRow.pcWhat);
    const std::string strDir = m_strBase + "/row" + std::to_string(++iRow);
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    if (stRow.bNeedsRoot && geteuid() != 0) {
      std::cout << "row \"" << stRow.pcWhat << "\": not run, it needs root to chown\n";
      continue;
    }
    stRow.fnMake(*this, strDir);
    if (HasFatalFailure()) return;
    bool bPicture = false;
    const double dMs =
        fetchWith(strDir + "/trust",
                  (stRow.bStranger ? m_pStranger : m_pPinned)->url("/snap.jpg"), stRow.pcWhat,
                  bPicture);
    const std::string strLine = withDir(stRow.pcLine, strDir);
    EXPECT_EQ(bPicture, stRow.bPicture) << m_oLog.dump();
    EXPECT_EQ(curlCode(), stRow.iCurlCode) << m_oLog.dump();
    EXPECT_EQ(m_oLog.countText(strLine), 1u) << strLine << "\n" << m_oLog.dump();
    std::string strLogged;
    for (const tagZqLogRecord& stRecord : m_oLog.records()) {
      if (stRecord.strText.find(strLine) != std::string::npos) strLogged = stRecord.strText;
    }
    // The table as it came, for whoever reads the test's output.
    std::cout << "row \"" << stRow.pcWhat << "\": " << (bPicture ? "picture" : "no picture")
              << ", libcurl " << curlCode() << ", " << static_cast<long>(dMs) << " ms: "
              << strLogged << "\n";
  }
}

// An authority file replaced in place (the trust file untouched) applies
// to the next fetch a second later, on a new connection; and back.
TEST_F(HostileTrust, ReplacedAuthorityAppliesOnTheNextFetch) {
  const std::string strDir = m_strBase + "/replaced";
  ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
  const std::string strCa = strDir + "/ca.pem";
  writeFile(strCa, strangerAuthority());
  writeFile(strDir + "/trust", authorityLine(strDir));
  const std::string strUrl = m_pStranger->url("/snap.jpg");
  const struct {
    const char* pcWhat;
    std::string strAuthority;  // written in place; "" leaves the file as it is
    bool bRead;                // the module reads the files again
    bool bPicture;
  } astSteps[] = {
      {"the stranger's authority", "", true, true},
      {"the same, again (untouched)", "", false, true},
      {"replaced by another authority", readFile(s_pCerts->caFile()), true, false},
      {"the stranger's again", strangerAuthority(), true, true},
  };
  size_t uConnections = 0;
  for (const auto& stStep : astSteps) {
    SCOPED_TRACE(stStep.pcWhat);
    // In place: the same inode, the trust file as it was.
    if (!stStep.strAuthority.empty()) {
      std::ofstream oOut(strCa, std::ios::trunc | std::ios::binary);
      oOut << stStep.strAuthority;
    }
    bool bPicture = false;
    fetchWith(strDir + "/trust", strUrl, stStep.pcWhat, bPicture);
    EXPECT_EQ(bPicture, stStep.bPicture) << m_oLog.dump();
    EXPECT_EQ(curlCode(), stStep.bPicture ? 0 : 60) << m_oLog.dump();
    if (stStep.bRead) {
      EXPECT_EQ(m_oLog.countText("trust file " + strDir + "/trust read: "), 1u) << m_oLog.dump();
      EXPECT_GT(m_pStranger->connections(), uConnections) << "no new connection";
    } else {
      EXPECT_EQ(m_oLog.countText("trust file " + strDir + "/trust read: "), 0u) << m_oLog.dump();
    }
    uConnections = m_pStranger->connections();
  }
}

}  // namespace
