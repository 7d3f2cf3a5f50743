// URLs whose path segments carry name=value pairs, written and escaped, as
// some cameras take their login: zq-host's output, the module's lines it
// shows, its contact sheet and the names of the pictures it writes hold
// none of the values, while the pictures come and the names stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "host_process.h"
#include "http_test_server.h"
#include "test_pictures.h"

namespace {

using zqtest::CTempDir;
using zqtest::readWholeFile;
using zqtest::runZqHost;
using zqtest::tagRunResult;

std::string lower(std::string strText) {
  std::transform(strText.begin(), strText.end(), strText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return strText;
}

TEST(ZqHostSecretUrl, PathItemsShowNoValueAnywhere) {
  zqtest::CHttpTestServer oServer;
  // The server decodes the path: the escaped URL names the second picture.
  oServer.setPicture("user=admin&password=SECRET&channel=1", zqtest::makePng(4, 3));
  oServer.setPicture("user=admin&pwd=SECRET", zqtest::makePng(5, 3));
  const std::vector<std::string> vecUrls = {
      oServer.url("/pic/user=admin&password=SECRET&channel=1"),
      oServer.url("/pic/user%3Dadmin%26pwd%3DSECRET"),
      oServer.url("/pic/nothing/token=SECRET"),  // 404: a failure line names it
  };
  CTempDir oDir;
  std::vector<std::string> vecArgs = {"--log-level", "debug", "fetch"};
  vecArgs.insert(vecArgs.end(), vecUrls.begin(), vecUrls.end());
  vecArgs.insert(vecArgs.end(), {"--out", "got"});
  const tagRunResult stRun = runZqHost(vecArgs, oDir.path());
  const std::string strSheet = readWholeFile(oDir.path() + "/got/index.html");
  std::vector<std::string> vecNames;
  for (const auto& oEntry : std::filesystem::directory_iterator(oDir.path() + "/got")) {
    vecNames.push_back(oEntry.path().filename().string());
  }
  const std::string strAll = stRun.strOut + stRun.strErr;
  // What there is to look at: the pictures came, the URLs are shown masked.
  EXPECT_EQ(vecNames.size(), 3u) << strAll;  // two pictures and the sheet
  EXPECT_NE(strAll.find("/pic/user=***&password=***&channel=1"), std::string::npos) << strAll;
  EXPECT_NE(strAll.find("/pic/user%3D***%26pwd%3D***"), std::string::npos) << strAll;
  EXPECT_NE(strAll.find("/pic/nothing/token=***"), std::string::npos) << strAll;
  EXPECT_NE(strAll.find("try to get one picture from"), std::string::npos)
      << "the module's lines are not shown: " << strAll;
  EXPECT_NE(strSheet.find("user=***&amp;password=***&amp;channel=1"), std::string::npos)
      << strSheet;
  for (const std::string& strText : {strAll, strSheet}) {
    EXPECT_EQ(lower(strText).find("secret"), std::string::npos) << strText;
    EXPECT_EQ(lower(strText).find("admin"), std::string::npos) << strText;
  }
  for (const std::string& strName : vecNames) {
    EXPECT_EQ(lower(strName).find("secret"), std::string::npos) << strName;
    EXPECT_EQ(lower(strName).find("admin"), std::string::npos) << strName;
  }
  std::cout << "files:";
  for (const std::string& strName : vecNames) std::cout << " " << strName;
  std::cout << "\n" << strAll;
}

}  // namespace
