// The libcurl options the module sets when it opens a filter, played
// against an older libcurl: the probe answers CURLE_UNKNOWN_OPTION for the
// options such a libcurl lacks. The text protocol options came with libcurl
// 7.85.0; without them the module restricts protocols with the older bit-mask
// options, says so once per open with libcurl's code, and fetches as before.
// Any other refused option still fails the open, its line naming the option
// and libcurl's code.
// The test names the older options, which newer headers mark deprecated.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "curl_probe.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "log_expect.h"
#include "module_loader.h"
#include "picture_reader.h"
#include "picture_compare.h"

namespace {

constexpr uint32_t kPort = 950;
constexpr const char* kFallbackFormat =
    "[%s] %s this libcurl lacks %s.[Error: %d] Using %s instead.";
constexpr const char* kOptionFailedFormat =
    "[%s] %s failed to set %s for one curl object.[Error: %d]";
constexpr const char* kTransferFailedFormat = "[%s] %s failed to get one picture! Errcode:%d";

class CurlOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zqtest::curlProbeInterposes()) << "the probe must stand in front of libcurl";
    zqtest::module();
    zqtest::curlProbeReset();
    m_pFilter = zqtest::module().createSourceFilter(kPort, "curl options");
    ASSERT_NE(m_pFilter, nullptr);
  }
  void TearDown() override {
    zqtest::module().deleteSourceFilter(kPort);
    zqtest::curlProbeReset();
  }

  // Pushes one byte and reads it out, so that URLs are fetched from then on.
  void prime(zqtest::CPictureReader& oReader) {
    ASSERT_EQ(m_pFilter->sendDataPacket("p", 1, 0), SRC_OK);
    ASSERT_TRUE(oReader.readPictures(1, 100));
  }

  static std::string tag() { return "[PortID: " + std::to_string(kPort) + "]"; }

  CISourceFilter* m_pFilter = nullptr;
  zqtest::CLogCapture m_oLog;
};

struct tagOldCurl {
  const char* pcName;
  std::vector<CURLoption> vecMissing;
  std::vector<std::string> vecFallbacks;  // the text options replaced, in order
};

TEST_F(CurlOptions, WithoutTheTextProtocolOptionsTheBitMasksRestrictProtocols) {
  const tagOldCurl astCases[] = {
      {"both missing", {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR},
       {"CURLOPT_PROTOCOLS_STR", "CURLOPT_REDIR_PROTOCOLS_STR"}},
      {"first request only", {CURLOPT_PROTOCOLS_STR}, {"CURLOPT_PROTOCOLS_STR"}},
      {"redirects only", {CURLOPT_REDIR_PROTOCOLS_STR}, {"CURLOPT_REDIR_PROTOCOLS_STR"}},
      {"a current libcurl", {}, {}},
  };
  zqtest::CHttpTestServer oServer;
  oServer.setPicture("a", std::string(5000, 'a'));
  for (const tagOldCurl& stCase : astCases) {
    SCOPED_TRACE(stCase.pcName);
    zqtest::curlProbeReset();
    for (CURLoption enOption : stCase.vecMissing) {
      zqtest::curlProbeRefuseOption(static_cast<int>(enOption));
    }
    m_pFilter->closeDestSource();
    m_oLog.clear();
    ASSERT_EQ(m_pFilter->openDestSource(), SRC_OK) << m_oLog.dump();
    const std::vector<tagZqLogRecord> vecLines = m_oLog.records();
    ASSERT_EQ(vecLines.size(), stCase.vecFallbacks.size()) << m_oLog.dump();
    for (size_t i = 0; i < vecLines.size(); ++i) {
      const std::string& strText = stCase.vecFallbacks[i];
      const std::string strMask = strText.substr(0, strText.size() - 4);  // without "_STR"
      zqtest::expectLine(vecLines[i], {LOG_LEVEL_INFO, SRC_OK, "http_connection_svr",
                                       kFallbackFormat,
                                       "[CHttpConnectionSvr::initHttp] " + tag() +
                                           " this libcurl lacks " + strText +
                                           ".[Error: 48] Using " + strMask + " instead."});
    }

    // Fetches work as before, and the mask keeps other protocols out.
    zqtest::CPictureReader oReader(m_pFilter);
    prime(oReader);
    m_oLog.clear();
    m_pFilter->setLocalAddr(oServer.url("/pic/a"), 0);
    ASSERT_TRUE(oReader.readPictures(1, 100)) << m_oLog.dump();
    EXPECT_TRUE(zqtest::samePicture(oReader.pictures().back(), std::string(5000, 'a')));
    m_pFilter->setLocalAddr("file:///etc/hostname", 0);
    oReader.drain(2);
    EXPECT_EQ(oReader.pictures().size(), 2u);  // the primer and the picture
    const std::vector<tagZqLogRecord> vecFailed = m_oLog.withFormat(kTransferFailedFormat);
    ASSERT_EQ(vecFailed.size(), 1u) << m_oLog.dump();
    EXPECT_NE(vecFailed[0].strText.find("Errcode:1"), std::string::npos)  // unsupported protocol
        << vecFailed[0].strText;
    EXPECT_TRUE(oReader.streamErrors().empty()) << oReader.streamErrors()[0];
  }
}

// CURLOPT_QUICK_EXIT came with libcurl 7.87.0. Without it a lookup that the
// resolver never answers holds the port for as long as the resolver tries;
// the open says so once and fetches as before.
TEST_F(CurlOptions, WithoutQuickExitTheOpenSaysSoAndFetches) {
  constexpr const char* kNoQuickExitFormat =
      "[%s] %s this libcurl lacks %s.[Error: %d] A name lookup may outlast the connect bound.";
  zqtest::CHttpTestServer oServer;
  oServer.setPicture("q", std::string(3000, 'q'));
  zqtest::curlProbeRefuseOption(CURLOPT_QUICK_EXIT);
  m_pFilter->closeDestSource();
  m_oLog.clear();
  ASSERT_EQ(m_pFilter->openDestSource(), SRC_OK) << m_oLog.dump();
  const std::vector<tagZqLogRecord> vecLines = m_oLog.records();
  ASSERT_EQ(vecLines.size(), 1u) << m_oLog.dump();
  zqtest::expectLine(vecLines[0], {LOG_LEVEL_INFO, SRC_OK, "http_connection_svr",
                                   kNoQuickExitFormat,
                                   "[CHttpConnectionSvr::initHttp] " + tag() +
                                       " this libcurl lacks CURLOPT_QUICK_EXIT.[Error: 48] A name "
                                       "lookup may outlast the connect bound."});
  zqtest::CPictureReader oReader(m_pFilter);
  prime(oReader);
  const uint64_t ullBefore = zqtest::curlProbeCounts().ullTransfers;
  m_pFilter->setLocalAddr(oServer.url("/pic/q"), 0);
  ASSERT_TRUE(oReader.readPictures(1, 100)) << m_oLog.dump();
  EXPECT_TRUE(zqtest::samePicture(oReader.pictures().back(), std::string(3000, 'q')));
  // The picture came through one curl_easy_perform of the module's.
  EXPECT_EQ(zqtest::curlProbeCounts().ullTransfers - ullBefore, 1u);
}

struct tagRefusal {
  const char* pcName;
  std::vector<CURLoption> vecRefused;
  int iCode;
  const char* pcLoggedOption;
};

TEST_F(CurlOptions, AnyOtherRefusedOptionFailsTheOpenWithLibcurlsCode) {
  const tagRefusal astCases[] = {
      // A libcurl older than the bit masks too (7.19.4) cannot be made safe.
      {"no protocol option at all", {CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS},
       CURLE_UNKNOWN_OPTION, "CURLOPT_PROTOCOLS"},
      {"a protocol list refused", {CURLOPT_PROTOCOLS_STR}, CURLE_BAD_FUNCTION_ARGUMENT,
       "CURLOPT_PROTOCOLS_STR"},
      {"no signals", {CURLOPT_NOSIGNAL}, CURLE_UNKNOWN_OPTION, "CURLOPT_NOSIGNAL"},
      // The time-outs are set for each transfer (fetch_bounds.h); the socket
      // callback the connection judgement needs is set at open.
      {"socket callback", {CURLOPT_SOCKOPTFUNCTION}, CURLE_UNKNOWN_OPTION,
       "CURLOPT_SOCKOPTFUNCTION"},
      {"no proxy setting", {CURLOPT_PROXY}, CURLE_UNKNOWN_OPTION, "CURLOPT_PROXY"},
      // The silence bound's callback, and the keepalive of kept connections.
      {"progress callback", {CURLOPT_XFERINFOFUNCTION}, CURLE_UNKNOWN_OPTION,
       "CURLOPT_XFERINFOFUNCTION"},
      {"keepalive refused", {CURLOPT_TCP_KEEPALIVE}, CURLE_UNKNOWN_OPTION,
       "CURLOPT_TCP_KEEPALIVE"},
      {"quick exit refused", {CURLOPT_QUICK_EXIT}, CURLE_BAD_FUNCTION_ARGUMENT,
       "CURLOPT_QUICK_EXIT"},
  };
  for (const tagRefusal& stCase : astCases) {
    SCOPED_TRACE(stCase.pcName);
    zqtest::curlProbeReset();
    for (CURLoption enOption : stCase.vecRefused) {
      zqtest::curlProbeRefuseOption(static_cast<int>(enOption), stCase.iCode);
    }
    m_pFilter->closeDestSource();
    m_oLog.clear();
    EXPECT_EQ(m_pFilter->openDestSource(), SRC_ERR_OPEN_FAILED);
    const std::vector<tagZqLogRecord> vecFailed = m_oLog.withFormat(kOptionFailedFormat);
    ASSERT_EQ(vecFailed.size(), 1u) << m_oLog.dump();
    zqtest::expectLine(vecFailed[0], {LOG_LEVEL_ERROR, SRC_ERR_FAILED, "http_connection_svr",
                                      kOptionFailedFormat,
                                      "[CHttpConnectionSvr::initHttp] " + tag() +
                                          " failed to set " + stCase.pcLoggedOption +
                                          " for one curl object.[Error: " +
                                          std::to_string(stCase.iCode) + "]"});
    EXPECT_EQ(m_oLog.withFormat("[%s] %s failed to create one curl object.").size(), 1u);
    EXPECT_EQ(m_oLog.withFormat("[%s] %s failed to open http source.").size(), 1u);
    // The handle was given back.
    EXPECT_EQ(zqtest::curlProbeCounts().ullEasyInit, zqtest::curlProbeCounts().ullEasyCleanup);
  }
  // With libcurl whole again the next open succeeds.
  zqtest::curlProbeReset();
  EXPECT_EQ(m_pFilter->openDestSource(), SRC_OK);
}

}  // namespace
