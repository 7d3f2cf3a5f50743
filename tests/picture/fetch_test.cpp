// Pictures fetched over real HTTP with libcurl: from the controllable test
// server and from Python's http.server; what counts as a failed fetch and
// what it logs; schemes other than http(s); handle reuse; and secrets in
// URLs, which reach the server but never a log line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "python_http_server.h"
#include "picture_fixture.h"
#include "picture_compare.h"

namespace {

using pictest::FilterTest;
using pictest::makePicture;

const char* const FETCH_FAILED = "[%s] %s failed to get one picture from %s.";
const char* const TRANSFER_FAILED = "[%s] %s failed to get one picture! Errcode:%d";
const char* const STATUS_FAILED = "[%s] %s failed to get one picture! HTTP status:%ld";
const char* const CHUNK_DROPPED = "[%s] %s invalid input buffer.";

class Fetch : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    m_oReader = zqtest::CPictureReader(m_pFilter, 2044, 1);
    prime(m_oReader);
  }
  // Names strUrl, then reads until everything is out.
  void fetch(const std::string& strUrl) {
    m_pFilter->setLocalAddr(strUrl, 0);
    m_oReader.drain();
  }
  std::string fetcherText(const std::string& strTail) const {
    return "[CHttpConnectionSvr::getPicture] " + pictest::portTag(m_ulPort) + " " + strTail;
  }

  zqtest::CPictureReader m_oReader{nullptr};
};

TEST_F(Fetch, BodiesFromTheTestServerArriveWhole) {
  const std::string strPicture = makePicture(50000, 1);
  const std::string strLargest = makePicture(PICTURE_BUF_SIZE, 2);
  server().setPicture("a", strPicture);
  server().setPicture("max", strLargest);
  server().setPicture("one", "1");
  struct tagCase {
    std::string strPath;
    const std::string* pstrWant;
  };
  const std::string strOne = "1";
  const tagCase astCases[] = {
      {"/pic/a", &strPicture},    {"/chunked/a", &strPicture}, {"/pic/max", &strLargest},
      {"/chunked/max", &strLargest}, {"/pic/one", &strOne},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.strPath);
    const size_t uBefore = m_oReader.pictures().size();
    fetch(server().url(stCase.strPath));
    ASSERT_EQ(m_oReader.pictures().size(), uBefore + 1);
    EXPECT_TRUE(zqtest::samePicture(m_oReader.pictures().back(), *stCase.pstrWant));
  }
  EXPECT_TRUE(m_oLog.withFormat(FETCH_FAILED).empty()) << m_oLog.dump();
  EXPECT_TRUE(m_oReader.streamErrors().empty()) << m_oReader.streamErrors()[0];
}

TEST_F(Fetch, FilesFromPythonsHttpServerArriveWhole) {
  zqtest::CPythonHttpServer oPython;
  const std::vector<std::pair<std::string, std::string>> vecFiles = {
      {"small.jpg", makePicture(3000, 1)},
      {"large.jpg", makePicture(700000, 2)},
      {"exact.bin", makePicture(PICTURE_BUF_SIZE, 3)},
  };
  for (const auto& stFile : vecFiles) oPython.addFile(stFile.first, stFile.second);
  for (const auto& stFile : vecFiles) {
    SCOPED_TRACE(stFile.first);
    fetch(oPython.url("/" + stFile.first));
    ASSERT_FALSE(m_oReader.pictures().empty());
    EXPECT_TRUE(m_oReader.pictures().back() == stFile.second);
  }
  EXPECT_EQ(m_oReader.pictures().size(), 1 + vecFiles.size());
  // A missing file is its 404 page: no picture.
  fetch(oPython.url("/missing.jpg"));
  EXPECT_EQ(m_oReader.pictures().size(), 1 + vecFiles.size());
  EXPECT_EQ(m_oLog.withFormat(STATUS_FAILED).size(), 1u) << m_oLog.dump();
  EXPECT_TRUE(m_oReader.streamErrors().empty()) << m_oReader.streamErrors()[0];
}

// An empty body is a picture of 0 bytes: no packet and no sequence number.
TEST_F(Fetch, EmptyBodyYieldsNothing) {
  zqtest::CPythonHttpServer oPython;
  oPython.addFile("empty.jpg", "");
  server().setPicture("empty", "");
  for (const std::string& strUrl : {server().url("/pic/empty"), server().url("/chunked/empty"),
                                    oPython.url("/empty.jpg")}) {
    SCOPED_TRACE(strUrl);
    const uint64_t ullPackets = m_oReader.packets();
    fetch(strUrl);
    EXPECT_EQ(m_oReader.packets(), ullPackets);
  }
  // Each is a failed fetch, with the line that says why.
  EXPECT_EQ(m_oLog.withFormat(FETCH_FAILED).size(), 3u) << m_oLog.dump();
  EXPECT_EQ(m_oLog.countText("The answer is empty (HTTP status 200)"), 3u) << m_oLog.dump();
  const std::string strNext = makePicture(10, 1);
  push(strNext);
  m_oReader.drain();
  EXPECT_EQ(m_oReader.sequences(), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(zqtest::samePicture(m_oReader.pictures().back(), strNext));
}

// Each failure: the filter's line with the URL, the fetcher's line saying
// why, no picture from the URL, and the queued picture next in line.
TEST_F(Fetch, FailedFetchesLogWhyAndDeliverNothing) {
  char acFile[] = "/tmp/zq-pic-file-XXXXXX";
  const int iFd = mkstemp(acFile);
  ASSERT_GE(iFd, 0);
  ASSERT_EQ(write(iFd, "LOCAL FILE BYTES", 16), 16);
  close(iFd);
  server().setPicture("half", makePicture(200000, 5));
  const std::string strHost = "127.0.0.1:" + std::to_string(server().port());

  struct tagCase {
    std::string strUrl;
    const char* pcFormat;  // the fetcher's line
    std::string strTail;   // its text after the port tag
    uint32_t ulModuleID;
  };
  const tagCase astCases[] = {
      {server().url("/status/404"), STATUS_FAILED, "failed to get one picture! HTTP status:404",
       IMAGE_SOURCE_MODULE_ID},
      {server().url("/status/500"), STATUS_FAILED, "failed to get one picture! HTTP status:500",
       IMAGE_SOURCE_MODULE_ID},
      {server().url("/status/403"), STATUS_FAILED, "failed to get one picture! HTTP status:403",
       IMAGE_SOURCE_MODULE_ID},
      {server().url("/redirect/half"), STATUS_FAILED,
       "failed to get one picture! HTTP status:302", IMAGE_SOURCE_MODULE_ID},
      {server().url("/bytes/2097153"), TRANSFER_FAILED, "failed to get one picture! Errcode:23",
       0x6000001},
      {server().url("/reset/half"), TRANSFER_FAILED, "failed to get one picture! Errcode:18",
       0x6000001},
      {pictest::closedPortUrl(), TRANSFER_FAILED, "failed to get one picture! Errcode:7", 0x6000001},
      {std::string("file://") + acFile, TRANSFER_FAILED, "failed to get one picture! Errcode:1",
       0x6000001},
      {"dict://" + strHost + "/d:x", TRANSFER_FAILED, "failed to get one picture! Errcode:1",
       0x6000001},
      {"gopher://" + strHost + "/x", TRANSFER_FAILED, "failed to get one picture! Errcode:1",
       0x6000001},
      {"ftp://" + strHost + "/x", TRANSFER_FAILED, "failed to get one picture! Errcode:1",
       0x6000001},
  };
  uint32_t ulSeed = 100;
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.strUrl);
    m_oLog.clear();
    const uint64_t ullRequests = server().requestCount();
    const std::string strQueued = makePicture(700, ++ulSeed);
    push(strQueued);
    const size_t uBefore = m_oReader.pictures().size();
    fetch(stCase.strUrl);

    pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "zq_image_source",
                                    FETCH_FAILED,
                                    "[CImageSource::readDataPacket] " + pictest::portTag(m_ulPort) +
                                        " failed to get one picture from " + stCase.strUrl + "."});
    pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_FAILED, "http_connection_svr",
                                    stCase.pcFormat, fetcherText(stCase.strTail),
                                    stCase.ulModuleID});
    ASSERT_EQ(m_oReader.pictures().size(), uBefore + 1);
    EXPECT_TRUE(zqtest::samePicture(m_oReader.pictures().back(), strQueued));
    // The redirect is not followed; other schemes never reach the server.
    if (stCase.strUrl.compare(0, 7, "http://") != 0) {
      EXPECT_EQ(server().requestCount(), ullRequests);
    }
  }
  EXPECT_EQ(m_oReader.sequences().back(), 1 + sizeof(astCases) / sizeof(astCases[0]));
  for (const std::string& strTarget : server().requestTargets()) {
    EXPECT_NE(strTarget, "/pic/half") << "the redirect was followed";
  }
  unlink(acFile);
  EXPECT_TRUE(m_oReader.streamErrors().empty()) << m_oReader.streamErrors()[0];
}

TEST_F(Fetch, OversizeBodyDropsTheChunkThenFails) {
  fetch(server().url("/bytes/2097153"));
  pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "http_connection_svr",
                                  CHUNK_DROPPED,
                                  "[read_callback] " + pictest::portTag(m_ulPort) +
                                      " invalid input buffer."});
  EXPECT_EQ(m_oLog.withFormat(TRANSFER_FAILED).size(), 1u);
  EXPECT_EQ(m_oReader.pictures().size(), 1u);  // prime's only
  EXPECT_EQ(m_oReader.packets(), 1u);
}

// One handle per filter: its keep-alive connection serves every fetch.
TEST_F(Fetch, HandleAndConnectionAreReused) {
  server().setPicture("a", makePicture(20000, 1));
  for (int i = 0; i < 5; ++i) fetch(server().url("/pic/a"));
  EXPECT_EQ(server().requestCount(), 5u);
  EXPECT_EQ(server().connectionCount(), 1u);
  EXPECT_EQ(m_oReader.pictures().size(), 6u);
}

// libcurl gets the URL as named, so the server sees the query's secrets;
// the user's password goes out only when a server asks for it with a 401
// (the camera tests cover that), and this one never asks. Every log line
// shows the URL masked.
TEST_F(Fetch, SecretsReachTheServerButNoLogLine) {
  server().setPicture("a", makePicture(3000, 1));
  const std::string strHost = "127.0.0.1:" + std::to_string(server().port());
  const std::string strQuery = "?user=admin&pwd=hunter2&Token=tok123&size=big";
  m_oLog.clear();
  fetch("http://admin:s3cr3tPw@" + strHost + "/pic/a" + strQuery);
  ASSERT_EQ(m_oReader.pictures().size(), 2u);
  zqtest::CHttpTestServer::tagSeenRequest stSeen = server().lastRequest();
  EXPECT_EQ(stSeen.strTarget, "/pic/a" + strQuery);
  EXPECT_EQ(stSeen.strAuthorization, "");

  fetch("http://admin:s3cr3tPw@" + strHost + "/status/403" + strQuery);
  stSeen = server().lastRequest();
  EXPECT_EQ(stSeen.strTarget, "/status/403" + strQuery);
  EXPECT_EQ(stSeen.strAuthorization, "");

  const std::string strMasked =
      "http://admin:***@" + strHost + "/status/403?user=***&pwd=***&Token=***&size=big";
  pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_INVALID_PARAM, "zq_image_source",
                                  FETCH_FAILED,
                                  "[CImageSource::readDataPacket] " + pictest::portTag(m_ulPort) +
                                      " failed to get one picture from " + strMasked + "."});
  // A URL libcurl cannot parse fails, and its text shows in no line.
  const std::string strBroken = "http://admin:s3cr3tPw@[::1/x?pwd=hunter2";
  fetch(strBroken);
  EXPECT_EQ(m_oLog.withFormat(FETCH_FAILED).size(), 2u);
  EXPECT_EQ(m_oReader.pictures().size(), 2u);

  ASSERT_FALSE(m_oLog.records().empty());
  for (const tagZqLogRecord& stLine : m_oLog.records()) {
    EXPECT_EQ(stLine.strText.find("[::1/x"), std::string::npos) << stLine.strText;
    for (const char* pcSecret : {"s3cr3tPw", "hunter2", "tok123"}) {
      EXPECT_EQ(stLine.strText.find(pcSecret), std::string::npos) << stLine.strText;
    }
  }
}

}  // namespace

namespace {

// libcurl's detail names the host and port it read. For text a person reads
// otherwise (here: user 127.0.0.1, password "PORT/5678", host camera) that
// is part of the password, so such a URL gets only the code's fixed text.
TEST_F(Fetch, UrlNotShownGetsOnlyTheFixedTextOfItsError) {
  const std::string strClosed = pictest::closedPortUrl();  // http://127.0.0.1:PORT/x
  const std::string strPort = strClosed.substr(17, strClosed.rfind('/') - 17);
  const std::string strUrl = "http://127.0.0.1:" + strPort + "/5678@camera/snap.jpg";
  m_oLog.clear();
  fetch(strUrl);
  pictest::expectOneLine(m_oLog, {LOG_LEVEL_ERROR, SRC_ERR_FAILED, "http_connection_svr",
                                  "[%s] %s libcurl: %s",
                                  fetcherText("libcurl: Couldn't connect to server")});
  for (const tagZqLogRecord& stLine : m_oLog.records()) {
    EXPECT_EQ(stLine.strText.find("5678"), std::string::npos) << stLine.strText;
    EXPECT_EQ(stLine.strText.find(strPort), std::string::npos) << stLine.strText;
  }
  // A URL that is shown keeps libcurl's own words.
  m_oLog.clear();
  fetch(strClosed);
  const std::vector<tagZqLogRecord> vecWords = m_oLog.withFormat("[%s] %s libcurl: %s");
  ASSERT_EQ(vecWords.size(), 1u);
  EXPECT_NE(vecWords[0].strText.find("Failed to connect to 127.0.0.1 port " + strPort),
            std::string::npos)
      << vecWords[0].strText;
}

}  // namespace
