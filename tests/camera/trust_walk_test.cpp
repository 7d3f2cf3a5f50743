// The folders on the way to the trust file, a row each, against the built
// module: every folder from "/" is judged (owner, who may write it, the
// sticky bit of a shared one), links are followed with their targets'
// folders judged the same, a relative path's working folder and the
// folders above it too. Then the swap that rolled the trust back to another
// root-owned file: a folder on the way replaced by a link after a reading.
// Each row prints its outcome: the table of paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

#include "hostile_trust_fixture.h"

namespace {

using trusttest::HostileTrust;
using trusttest::NOBODY;
using trusttest::withDir;
using trusttest::writeFile;

// Debian's group of /var/local.
constexpr gid_t STAFF = 50;

void makeFolder(const std::string& strPath, mode_t iMode, uid_t iOwner = 0, gid_t iGroup = 0) {
  ASSERT_EQ(mkdir(strPath.c_str(), 0755), 0) << strPath;
  ASSERT_EQ(chown(strPath.c_str(), iOwner, iGroup), 0) << strPath;
  // After the chown, which clears the set-group-ID bit.
  ASSERT_EQ(chmod(strPath.c_str(), iMode), 0) << strPath;
}

// Restores the working folder when it goes.
class CWorkingFolder {
 public:
  explicit CWorkingFolder(const std::string& strPath) {
    char acOld[4096];
    m_strOld = getcwd(acOld, sizeof(acOld)) != nullptr ? acOld : "/";
    m_bIn = chdir(strPath.c_str()) == 0;
  }
  ~CWorkingFolder() {
    if (chdir(m_strOld.c_str()) != 0) std::abort();
  }
  bool in() const { return m_bIn; }

 private:
  std::string m_strOld;
  bool m_bIn = false;
};

TEST_F(HostileTrust, EveryFolderOnTheWayIsJudged) {
  if (geteuid() != 0) GTEST_SKIP() << "the rows give folders to another user: they need root";
  using FMake = std::function<void(const HostileTrust&, const std::string& strDir)>;
  struct tagRow {
    const char* pcWhat;
    FMake fnMake;         // makes the row's folders and files in a new DIR
    const char* pcTrust;  // the trust file's path in DIR
    const char* pcCwd;    // for a relative path: the working folder in DIR
    bool bPicture;
    // Part of the one line the module logs, {DIR} the row's folder; "" for
    // no line at all.
    const char* pcLine;
  };
  const std::string strRead = "trust file {DIR}/anc/sub/trust read: 1 pinned keys";
  const tagRow astRows[] = {
      {"the sound path", [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/anc", 0755);
         makeFolder(d + "/anc/sub", 0755);
         writeFile(d + "/anc/sub/trust", o.pinLine());
       }, "anc/sub/trust", nullptr, true, strRead.c_str()},
      {"an ancestor of another user", [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/anc", 0755, NOBODY, NOBODY);
         makeFolder(d + "/anc/sub", 0755);
         writeFile(d + "/anc/sub/trust", o.pinLine());
       }, "anc/sub/trust", nullptr, false,
       "refused: the directory {DIR}/anc on the way is owned by user 65534, neither root nor"},
      {"an ancestor every user may write, without the sticky bit",
       [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/anc", 0777);
         makeFolder(d + "/anc/sub", 0755);
         writeFile(d + "/anc/sub/trust", o.pinLine());
       }, "anc/sub/trust", nullptr, false,
       "refused: the directory {DIR}/anc on the way is writable by every user"},
      {"an ancestor every user may write, with the sticky bit, over root's folder",
       [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/anc", 01777);
         makeFolder(d + "/anc/sub", 0755);
         writeFile(d + "/anc/sub/trust", o.pinLine());
       }, "anc/sub/trust", nullptr, true, strRead.c_str()},
      {"another user's folder under a sticky shared one",
       [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/anc", 01777);
         makeFolder(d + "/anc/sub", 0755, NOBODY, NOBODY);
         writeFile(d + "/anc/sub/trust", o.pinLine());
       }, "anc/sub/trust", nullptr, false,
       "refused: {DIR}/anc/sub is owned by user 65534, neither root nor this process's user 0, "
       "in the shared directory {DIR}/anc"},
      {"another user's link in a sticky shared folder, to root's folder",
       [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/anc", 01777);
         makeFolder(d + "/real", 0755);
         writeFile(d + "/real/trust", o.pinLine());
         ASSERT_EQ(symlink("../real", (d + "/anc/sub").c_str()), 0);
         ASSERT_EQ(lchown((d + "/anc/sub").c_str(), NOBODY, NOBODY), 0);
       }, "anc/sub/trust", nullptr, false,
       "refused: {DIR}/anc/sub is owned by user 65534, neither root nor this process's user 0, "
       "in the shared directory {DIR}/anc"},
      {"a group-writable ancestor, as Debian's /var/local (root:staff 2775)",
       [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/anc", 02775, 0, STAFF);
         makeFolder(d + "/anc/sub", 0755);
         writeFile(d + "/anc/sub/trust", o.pinLine());
       }, "anc/sub/trust", nullptr, false,
       "refused: the directory {DIR}/anc on the way is writable by its group"},
      {"a link into a folder of another user", [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/foreign", 0755, NOBODY, NOBODY);
         writeFile(d + "/foreign/trust", o.pinLine());
         makeFolder(d + "/anc", 0755);
         makeFolder(d + "/anc/sub", 0755);
         ASSERT_EQ(symlink("../../foreign/trust", (d + "/anc/sub/trust").c_str()), 0);
       }, "anc/sub/trust", nullptr, false,
       "refused: it leads to {DIR}/foreign/trust, and its directory {DIR}/foreign is owned by "
       "user 65534"},
      {"an absolute link through a folder of another user",
       [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/foreign", 0755, NOBODY, NOBODY);
         makeFolder(d + "/foreign/deep", 0755);
         writeFile(d + "/foreign/deep/trust", o.pinLine());
         makeFolder(d + "/anc", 0755);
         makeFolder(d + "/anc/sub", 0755);
         ASSERT_EQ(symlink((d + "/foreign/deep/trust").c_str(), (d + "/anc/sub/trust").c_str()), 0);
       }, "anc/sub/trust", nullptr, false,
       "refused: it leads to {DIR}/foreign/deep/trust, and the directory {DIR}/foreign on the "
       "way is owned by user 65534"},
      {"absent, under a folder every user may write", [](const HostileTrust&,
                                                         const std::string& d) {
         makeFolder(d + "/anc", 0777);
       }, "anc/sub/trust", nullptr, false, ""},
      {"a relative path from a sound working folder",
       [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/anc", 0755);
         makeFolder(d + "/anc/sub", 0755);
         writeFile(d + "/anc/sub/trust", o.pinLine());
       }, "sub/trust", "anc", true, "trust file sub/trust read: 1 pinned keys"},
      {"a relative path from under a folder every user may write",
       [](const HostileTrust& o, const std::string& d) {
         makeFolder(d + "/anc", 0777);
         makeFolder(d + "/anc/sub", 0755);
         writeFile(d + "/anc/sub/trust", o.pinLine());
       }, "trust", "anc/sub", false,
       "refused: the directory {DIR}/anc on the way is writable by every user"},
  };
  int iRow = 0;
  for (const tagRow& stRow : astRows) {
    SCOPED_TRACE(stRow.pcWhat);
    const std::string strDir = m_strBase + "/walk" + std::to_string(++iRow);
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    stRow.fnMake(*this, strDir);
    if (HasFatalFailure()) return;
    bool bPicture = false;
    std::unique_ptr<CWorkingFolder> pCwd;
    std::string strTrust = strDir + "/" + stRow.pcTrust;
    if (stRow.pcCwd != nullptr) {
      pCwd = std::make_unique<CWorkingFolder>(strDir + "/" + stRow.pcCwd);
      ASSERT_TRUE(pCwd->in()) << stRow.pcCwd;
      strTrust = stRow.pcTrust;
    }
    const double dMs = fetchWith(strTrust, m_pPinned->url("/snap.jpg"), stRow.pcWhat, bPicture);
    pCwd.reset();
    EXPECT_EQ(bPicture, stRow.bPicture) << m_oLog.dump();
    EXPECT_EQ(curlCode(), stRow.bPicture ? 0 : 60) << m_oLog.dump();
    // An empty line: nothing there, nothing to trust and nothing to say.
    const std::string strLogged = expectTrustLine(withDir(stRow.pcLine, strDir));
    std::cout << "row \"" << stRow.pcWhat << "\": " << (bPicture ? "picture" : "no picture")
              << ", " << static_cast<long>(dMs) << " ms: " << strLogged << "\n";
  }
}

// The roll-back of the trust: a folder on the way, in a folder of another
// user, replaced by a link to another root-owned folder whose trust file
// pins nothing of this camera. Refused before the swap and after it, naming
// the folder; with the same swap under a sound folder the link is followed
// (only root could have made it) and its file obeyed.
TEST_F(HostileTrust, AFolderSwappedForALinkAfterAReading) {
  if (geteuid() != 0) GTEST_SKIP() << "the rows give folders to another user: they need root";
  const struct {
    const char* pcWhat;
    uid_t iAncestorOwner;
    bool bPictureBefore;
    bool bPictureAfter;  // the other file pins another key: no picture
    const char* pcLineAfter;
  } astRows[] = {
      {"under a folder of another user", NOBODY, false, false,
       "refused: the directory {DIR}/anc on the way is owned by user 65534"},
      {"under a sound folder", 0, true, false, "read: 1 pinned keys"},
  };
  int iRow = 0;
  for (const auto& stRow : astRows) {
    SCOPED_TRACE(stRow.pcWhat);
    const std::string strDir = m_strBase + "/swap" + std::to_string(++iRow);
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    makeFolder(strDir + "/anc", 0755, stRow.iAncestorOwner, stRow.iAncestorOwner);
    makeFolder(strDir + "/anc/sub", 0755);
    writeFile(strDir + "/anc/sub/trust", pinLine());
    makeFolder(strDir + "/other", 0755);
    std::string strOther = pinLine();
    strOther.replace(strOther.find("sha256//") + 8, 4, "AAAA");
    writeFile(strDir + "/other/trust", strOther);
    if (HasFatalFailure()) return;
    const std::string strTrust = strDir + "/anc/sub/trust";
    bool bPicture = false;
    fetchWith(strTrust, m_pPinned->url("/snap.jpg"), stRow.pcWhat, bPicture);
    EXPECT_EQ(bPicture, stRow.bPictureBefore) << m_oLog.dump();
    const std::string strBefore = m_oLog.dump();
    // What another user who may write anc can do: mv anc/sub anc/sub.orig; ln -s.
    ASSERT_EQ(rename((strDir + "/anc/sub").c_str(), (strDir + "/anc/sub.orig").c_str()), 0);
    ASSERT_EQ(symlink((strDir + "/other").c_str(), (strDir + "/anc/sub").c_str()), 0);
    fetchWith(strTrust, m_pPinned->url("/snap.jpg"), stRow.pcWhat, bPicture);
    EXPECT_EQ(bPicture, stRow.bPictureAfter) << m_oLog.dump();
    const std::string strLine = withDir(stRow.pcLineAfter, strDir);
    EXPECT_EQ(m_oLog.countText(strLine), 1u) << strLine << "\n" << m_oLog.dump();
    std::cout << "swap \"" << stRow.pcWhat << "\": before " << strBefore << "after "
              << m_oLog.dump() << "\n";
  }
}

}  // namespace
