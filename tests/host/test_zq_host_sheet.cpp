// The contact sheet in a real browser: Debian's chromium, headless, opens a
// copy of the page with a script added that records, from the page itself,
// whether each picture decoded and at what size, what the page loaded and
// what its tables say; the test compares that with the run's own figures
// and with the files beside the page.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "http_test_server.h"
#include "test_pictures.h"

namespace fs = std::filesystem;
using zqtest::CTempDir;
using zqtest::readWholeFile;
using zqtest::runZqHost;
using zqtest::tagRunResult;

namespace {

// Records what the browser made of the page, into a <pre> that --dump-dom
// prints: one line per picture, then every resource loaded, then the rows of
// the tables and the number of images and scripts.
const char* const PROBE_SCRIPT = R"(<script>
window.addEventListener('load', function () {
  var lines = ['PICTURES'];
  document.querySelectorAll('figure.picture').forEach(function (f) {
    var img = f.querySelector('img');
    var label = f.querySelector('.label');
    var shown = img ? img.getBoundingClientRect() : {width: -1, height: -1};
    // Caption figures ("HTTP 200") that the browser broke over two lines.
    var broken = 0;
    f.querySelectorAll('figcaption .item').forEach(function (i) {
      if (i.getClientRects().length > 1) broken++;
    });
    lines.push([f.dataset.file, img && img.complete && img.naturalWidth > 0 ? 'decoded' : 'broken',
                img ? img.naturalWidth : -1, img ? img.naturalHeight : -1, f.dataset.width,
                f.dataset.height, f.dataset.bytes, f.dataset.packets, f.dataset.port,
                f.dataset.format, label ? label.textContent : '', Math.round(shown.width),
                Math.round(shown.height), broken].join('|'));
  });
  // What the page points at (every src and href) and what the browser
  // loaded for its images.
  lines.push('RESOURCES');
  document.querySelectorAll('[src],[href]').forEach(function (e) {
    lines.push('attribute ' + (e.getAttribute('src') || e.getAttribute('href')));
  });
  Array.prototype.forEach.call(document.images, function (i) { lines.push('loaded ' + i.currentSrc); });
  lines.push('ROWS');
  document.querySelectorAll('table tr').forEach(function (tr) {
    var cells = [];
    tr.querySelectorAll('td').forEach(function (td) { cells.push(td.textContent); });
    if (cells.length) lines.push(cells.join('|'));
  });
  lines.push('COUNTS|' + document.images.length + '|' + document.scripts.length + '|' +
             document.querySelectorAll('link,iframe,object,embed,video,audio').length);
  lines.push('END');
  var pre = document.createElement('pre');
  pre.id = 'zq-probe';
  pre.textContent = lines.join('\n');
  document.body.appendChild(pre);
});
</script>)";

std::string findChromium() {
  for (const char* pcName : {"chromium", "chromium-browser"}) {
    const std::string strCommand = std::string("command -v ") + pcName + " 2>/dev/null";
    FILE* pPipe = popen(strCommand.c_str(), "r");
    if (pPipe == nullptr) continue;
    char acPath[512] = "";
    const bool bFound = fgets(acPath, sizeof(acPath), pPipe) != nullptr;
    pclose(pPipe);
    if (bFound) {
      std::string strPath = acPath;
      while (!strPath.empty() && strPath.back() == '\n') strPath.pop_back();
      return strPath;
    }
  }
  return std::string();
}

std::string unescapeDom(std::string strText) {
  const std::pair<const char*, const char*> astPairs[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& stPair : astPairs) {
    size_t uAt = 0;
    while ((uAt = strText.find(stPair.first, uAt)) != std::string::npos) {
      strText.replace(uAt, strlen(stPair.first), stPair.second);
      uAt += strlen(stPair.second);
    }
  }
  return strText;
}

std::vector<std::string> split(const std::string& strText, char cSep) {
  std::vector<std::string> vecParts;
  std::string strPart;
  std::istringstream oIn(strText);
  while (std::getline(oIn, strPart, cSep)) vecParts.push_back(strPart);
  if (!strText.empty() && strText.back() == cSep) vecParts.push_back("");
  return vecParts;
}

struct tagBrowserView {
  std::vector<std::vector<std::string>> vecPictures;
  std::vector<std::string> vecResources;
  std::vector<std::vector<std::string>> vecRows;
  int iImages = -1;
  int iScripts = -1;
  int iOthers = -1;  // links, frames, objects, media
};

// Opens strDir/index.html, with the probe, in headless chromium. Skips the
// test where chromium is missing or cannot start.
bool viewInBrowser(const std::string& strDir, tagBrowserView& stView, std::string& strWhyNot) {
  const std::string strChromium = findChromium();
  if (strChromium.empty()) {
    strWhyNot = "chromium is not installed (scripts/test installs it)";
    return false;
  }
  std::string strPage = readWholeFile(strDir + "/index.html");
  const size_t uBody = strPage.rfind("</body>");
  if (uBody == std::string::npos) {
    ADD_FAILURE() << "index.html has no </body>:\n" << strPage;
    return false;
  }
  strPage.insert(uBody, PROBE_SCRIPT);
  // Beside the page, so that its relative picture names resolve the same.
  const std::string strProbePath = strDir + "/browser-probe.html";
  {
    std::ofstream oFile(strProbePath, std::ios::binary | std::ios::trunc);
    oFile << strPage;
  }
  CTempDir oProfile;
  const std::string strCommand =
      "timeout 120 '" + strChromium + "' --headless --no-sandbox --disable-gpu " +
      "--no-first-run --user-data-dir='" + oProfile.path() +
      "' --virtual-time-budget=10000 --dump-dom 'file://" + strProbePath + "' 2>" +
      oProfile.path() + "/stderr";
  FILE* pPipe = popen(strCommand.c_str(), "r");
  std::string strDom;
  char acChunk[4096];
  size_t uRead = 0;
  while (pPipe != nullptr && (uRead = fread(acChunk, 1, sizeof(acChunk), pPipe)) > 0) {
    strDom.append(acChunk, uRead);
  }
  const int iStatus = pPipe != nullptr ? pclose(pPipe) : -1;
  fs::remove(strProbePath);
  const size_t uStart = strDom.find("<pre id=\"zq-probe\">");
  if (uStart == std::string::npos) {
    if (strDom.empty()) {
      strWhyNot = "chromium did not run (exit status " + std::to_string(iStatus) +
                  "): " + readWholeFile(oProfile.path() + "/stderr").substr(0, 2000);
      return false;
    }
    ADD_FAILURE() << "the page's probe left no result:\n" << strDom;
    return false;
  }
  const size_t uEnd = strDom.find("</pre>", uStart);
  const std::string strProbe =
      unescapeDom(strDom.substr(uStart + 19, uEnd == std::string::npos ? 0 : uEnd - uStart - 19));
  std::string strSection;
  for (const std::string& strLine : split(strProbe, '\n')) {
    if (strLine == "PICTURES" || strLine == "RESOURCES" || strLine == "ROWS" || strLine == "END") {
      strSection = strLine;
    } else if (strLine.rfind("COUNTS|", 0) == 0) {
      const auto vecCounts = split(strLine, '|');
      stView.iImages = atoi(vecCounts.at(1).c_str());
      stView.iScripts = atoi(vecCounts.at(2).c_str());
      stView.iOthers = atoi(vecCounts.at(3).c_str());
    } else if (strSection == "PICTURES") {
      stView.vecPictures.push_back(split(strLine, '|'));
    } else if (strSection == "RESOURCES") {
      stView.vecResources.push_back(strLine);
    } else if (strSection == "ROWS") {
      stView.vecRows.push_back(split(strLine, '|'));
    }
  }
  EXPECT_EQ(strSection, "END") << strProbe;
  return true;
}

// zq-host's summary table: the rows under its header, split at spaces.
std::vector<std::vector<std::string>> summaryOf(const std::string& strOut) {
  std::vector<std::vector<std::string>> vecRows;
  const size_t uHeader = strOut.find("port    pictures   packets");
  if (uHeader == std::string::npos) return vecRows;
  std::istringstream oIn(strOut.substr(strOut.find('\n', uHeader) + 1));
  std::string strLine;
  while (std::getline(oIn, strLine)) {
    std::istringstream oCells(strLine);
    std::vector<std::string> vecCells;
    std::string strCell;
    while (oCells >> strCell) vecCells.push_back(strCell);
    if (vecCells.size() != 7) break;
    vecRows.push_back(vecCells);
    if (vecCells[0] == "all") break;
  }
  return vecRows;
}

// Width and height from a PNG file's IHDR, read here without a library.
std::pair<uint32_t, uint32_t> pngSize(const std::string& strPng) {
  auto be32 = [&](size_t uAt) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(strPng.at(uAt))) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(strPng.at(uAt + 1))) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(strPng.at(uAt + 2))) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(strPng.at(uAt + 3)));
  };
  return {be32(16), be32(20)};
}

}  // namespace

// Every picture of the demo decodes in the browser at the size its file
// has; the page's figures are those of the files and of the run's summary;
// it loaded nothing but the pictures beside it.
TEST(ZqHostSheet, DemoPageShowsEveryPictureWithTheRunsFigures) {
  CTempDir oDir;
  const tagRunResult stRun = runZqHost({"demo", "--out", "demo-out"}, oDir.path());
  ASSERT_EQ(stRun.iExitCode, 0) << stRun.strOut << stRun.strErr;
  const std::string strDir = oDir.path() + "/demo-out/received";
  tagBrowserView stView;
  std::string strWhyNot;
  if (!viewInBrowser(strDir, stView, strWhyNot)) {
    if (strWhyNot.empty()) return;  // a failure was recorded
    if (getenv("ZQ_REQUIRE_BROWSER") != nullptr) FAIL() << strWhyNot;
    GTEST_SKIP() << strWhyNot;
  }
  ASSERT_EQ(stView.vecPictures.size(), 16u);
  EXPECT_EQ(stView.iImages, 16);
  std::map<std::string, int> mapPerPort;
  for (const auto& vecPicture : stView.vecPictures) {
    ASSERT_EQ(vecPicture.size(), 14u);
    SCOPED_TRACE(vecPicture[0]);
    const std::string strFile = readWholeFile(strDir + "/" + vecPicture[0]);
    ASSERT_FALSE(strFile.empty()) << "the page names a file that is not there";
    const auto stSize = pngSize(strFile);
    EXPECT_EQ(vecPicture[1], "decoded");
    EXPECT_EQ(vecPicture[2], std::to_string(stSize.first));  // naturalWidth
    EXPECT_EQ(vecPicture[3], std::to_string(stSize.second));
    EXPECT_EQ(vecPicture[4], std::to_string(stSize.first));  // the page's own figure
    EXPECT_EQ(vecPicture[5], std::to_string(stSize.second));
    EXPECT_EQ(vecPicture[6], std::to_string(strFile.size()));
    // Full packets of 2024 payload bytes and a last shorter one.
    EXPECT_EQ(vecPicture[7], std::to_string((strFile.size() + 2023) / 2024));
    EXPECT_EQ(vecPicture[0].rfind("port" + vecPicture[8] + "-", 0), 0u);
    EXPECT_EQ(vecPicture[9], "PNG");
    EXPECT_NE(vecPicture[10].find(vecPicture[0].substr(vecPicture[0].find('-') + 1)),
              std::string::npos)
        << vecPicture[10];
    // Every picture is seen, the 1x1 sample too (at least 96 pixels wide,
    // its shape kept), and no caption figure breaks over two lines.
    const int iShownWidth = atoi(vecPicture[11].c_str());
    const int iShownHeight = atoi(vecPicture[12].c_str());
    EXPECT_GE(iShownWidth, 96) << "shown " << vecPicture[11] << "x" << vecPicture[12];
    EXPECT_NEAR(static_cast<double>(iShownHeight) / iShownWidth,
                static_cast<double>(stSize.second) / stSize.first, 0.05)
        << "shown " << vecPicture[11] << "x" << vecPicture[12];
    EXPECT_EQ(vecPicture[13], "0") << "caption figures broken over two lines";
    ++mapPerPort[vecPicture[8]];
  }
  EXPECT_EQ(mapPerPort.size(), 4u);
  // Nothing points outside: every src and href names a file beside the
  // page, the images came from there, and there is nothing else to load.
  EXPECT_EQ(stView.iOthers, 0);
  size_t uLoaded = 0;
  for (const std::string& strEntry : stView.vecResources) {
    if (strEntry.rfind("loaded ", 0) == 0) {
      ++uLoaded;
      EXPECT_EQ(strEntry.rfind("loaded file://" + strDir + "/port", 0), 0u) << strEntry;
    } else {
      EXPECT_EQ(strEntry.rfind("attribute ./port", 0), 0u) << strEntry;
    }
  }
  EXPECT_EQ(uLoaded, 16u);
  EXPECT_EQ(stView.vecResources.size(), 16u * 3);  // per picture: a, img, and what it loaded
  // The summary rows are the run's, figure for figure.
  const auto vecSummary = summaryOf(stRun.strOut);
  ASSERT_EQ(vecSummary.size(), 5u) << stRun.strOut;
  ASSERT_EQ(stView.vecRows.size(), vecSummary.size());
  for (size_t i = 0; i < vecSummary.size(); ++i) {
    EXPECT_EQ(stView.vecRows[i], vecSummary[i]) << "row " << i;
  }
}

// Failures are listed with their reasons, and outside text stays text:
// a URL shown as "<URL not shown>" and a file named like markup put no
// element into the page.
TEST(ZqHostSheet, FailuresAndOutsideTextStayText) {
  zqtest::CHttpTestServer oServer;
  oServer.setPicture("ok.png", zqtest::makePng(12, 9));
  CTempDir oDir;
  const std::string strNotShown =
      "http://admin:1234#5678@127.0.0.1:" + std::to_string(oServer.port()) + "/ok.png";
  const tagRunResult stFetch =
      runZqHost({"fetch", oServer.url("/pic/ok.png"), oServer.url("/status/404"), strNotShown,
                 "--out", "fetched"},
                oDir.path());
  EXPECT_EQ(stFetch.iExitCode, 1) << stFetch.strOut << stFetch.strErr;
  const std::string strMarkup = "<img src=x onerror=alert(1)>&\"'.png";
  const tagRunResult stPush =
      runZqHost({"push", oDir.write(strMarkup, zqtest::makePng(5, 4)), "--out", "pushed"},
                oDir.path());
  ASSERT_EQ(stPush.iExitCode, 0) << stPush.strOut << stPush.strErr;

  tagBrowserView stFetched;
  std::string strWhyNot;
  if (!viewInBrowser(oDir.path() + "/fetched", stFetched, strWhyNot)) {
    if (strWhyNot.empty()) return;
    if (getenv("ZQ_REQUIRE_BROWSER") != nullptr) FAIL() << strWhyNot;
    GTEST_SKIP() << strWhyNot;
  }
  ASSERT_EQ(stFetched.vecPictures.size(), 1u);
  EXPECT_EQ(stFetched.vecPictures[0][1], "decoded");
  EXPECT_EQ(stFetched.vecPictures[0][2], "12");
  EXPECT_EQ(stFetched.iImages, 1);
  EXPECT_EQ(stFetched.iScripts, 1);  // the probe's alone
  std::vector<std::vector<std::string>> vecFailures;
  for (const auto& vecRow : stFetched.vecRows) {
    if (vecRow.size() == 3) vecFailures.push_back(vecRow);
  }
  ASSERT_EQ(vecFailures.size(), 2u);
  EXPECT_NE(vecFailures[0][2].find("no picture: the server answered HTTP 404"), std::string::npos);
  EXPECT_EQ(vecFailures[1][1], "<URL not shown>");
  EXPECT_NE(vecFailures[1][2].find("no picture: transfer failed"), std::string::npos);

  tagBrowserView stPushed;
  ASSERT_TRUE(viewInBrowser(oDir.path() + "/pushed", stPushed, strWhyNot)) << strWhyNot;
  ASSERT_EQ(stPushed.vecPictures.size(), 1u);
  EXPECT_EQ(stPushed.vecPictures[0][1], "decoded");
  EXPECT_EQ(stPushed.vecPictures[0][10], oDir.path() + "/" + strMarkup);
  EXPECT_EQ(stPushed.iImages, 1);
  EXPECT_EQ(stPushed.iScripts, 1);
}
