// The lines an operator reads about a fleet, held to docs/integrating.md's
// table word for word: the fetcher with short bounds meets cameras that
// fall silent or trickle on a new and on a kept connection, one that comes
// back after failures and one that is slow but gives its picture. Every
// such line the fetcher writes must be a row of the table (its numbers
// aside), at the row's level.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fetch/http_connection_svr.h"
#include "log_capture.h"
#include "picture_fixture.h"
#include "raw_camera.h"

namespace {

using zqtest::ERawAfter;
using zqtest::tagRawAnswer;

constexpr uint32_t PORT = 4343;
// 1 s to connect, 1 s of silence, 3 s in all, 0.8 s on a kept connection.
constexpr tagHttpBounds SHORT_BOUNDS = {1000, 1000, 3000, 800};

struct tagDocRow {
  std::string strLevel;  // "error", "info", "debug"
  std::string strText;   // the quoted line, as the table gives it
  std::regex oPattern;   // the same, any number in it standing for any number
};

// The quoted lines of the table under "What the module logs", with their
// levels. A cell may give several lines, each in quotes.
std::vector<tagDocRow> docRows() {
  std::ifstream oFile(ZQ_DOCS_DIR "/integrating.md");
  std::vector<tagDocRow> vecRows;
  bool bInSection = false;
  for (std::string strLine; std::getline(oFile, strLine);) {
    if (strLine.rfind("## ", 0) == 0) bInSection = strLine == "## What the module logs";
    if (!bInSection || strLine.rfind("| ", 0) != 0) continue;
    const size_t uCell = strLine.find(" | ", 2);
    if (uCell == std::string::npos) continue;
    const std::string strLevel = strLine.substr(2, uCell - 2);
    const size_t uEnd = strLine.find(" | ", uCell + 3);
    const std::string strCell = strLine.substr(uCell + 3, uEnd - uCell - 3);
    for (size_t uOpen = strCell.find('"'); uOpen != std::string::npos;) {
      const size_t uClose = strCell.find('"', uOpen + 1);
      if (uClose == std::string::npos) break;
      const std::string strText = strCell.substr(uOpen + 1, uClose - uOpen - 1);
      std::string strPattern;
      for (size_t i = 0; i < strText.size(); ++i) {
        const char c = strText[i];
        const bool bWordStart = i == 0 || !isalnum(static_cast<unsigned char>(strText[i - 1]));
        const bool bWordEnd =
            i + 1 == strText.size() || !isalnum(static_cast<unsigned char>(strText[i + 1]));
        if (isdigit(static_cast<unsigned char>(c))) {
          while (i + 1 < strText.size() && isdigit(static_cast<unsigned char>(strText[i + 1]))) ++i;
          strPattern += "[0-9]+";
        } else if (isupper(static_cast<unsigned char>(c)) && bWordStart && bWordEnd) {
          strPattern += "[0-9]+";  // a placeholder: N, S, T, ...
        } else if (isalnum(static_cast<unsigned char>(c)) || c == ' ') {
          strPattern += c;
        } else {
          strPattern += std::string("\\") + c;
        }
      }
      vecRows.push_back({strLevel, strText, std::regex(strPattern)});
      uOpen = strCell.find('"', uClose + 1);
    }
  }
  return vecRows;
}

const char* levelName(tagZqLogLevel enLevel) {
  switch (enLevel) {
    case LOG_LEVEL_DEBUG: return "debug";
    case LOG_LEVEL_INFO: return "info";
    case LOG_LEVEL_WARN: return "warn";
    default: return "error";
  }
}

// A camera whose answer to each connection's first and later requests the
// test sets.
class CPerConnectionCamera {
 public:
  CPerConnectionCamera(tagRawAnswer stFirst, tagRawAnswer stLater)
      : m_oCamera([this, stFirst, stLater](int iConnection, int, const std::string&) {
          std::lock_guard<std::mutex> oLock(m_oMutex);
          return m_mapSeen[iConnection]++ == 0 ? stFirst : stLater;
        }) {}
  std::string url() const { return m_oCamera.url("/p"); }

 private:
  std::mutex m_oMutex;
  std::map<int, int> m_mapSeen;
  zqtest::CRawCamera m_oCamera;
};

class OperatorLines : public ::testing::Test {
 protected:
  uint32_t fetch(CHttpConnectionSvr& oConn, const std::string& strUrl) {
    uint32_t ulLength = PICTURE_BUF_SIZE;
    return oConn.getPicture(strUrl, m_vecBuffer.data(), ulLength);
  }
  // The fetcher's lines that hold pcText, each checked against the table.
  void expectRowsOfTheTable(const char* pcText, size_t uCount) {
    static const std::vector<tagDocRow> s_vecRows = docRows();
    ASSERT_FALSE(s_vecRows.empty()) << "no table in " ZQ_DOCS_DIR "/integrating.md";
    const std::string strPrefix = "[CHttpConnectionSvr::getPicture] " + pictest::portTag(PORT) + " ";
    size_t uSeen = 0;
    for (const tagZqLogRecord& stRecord : m_oLog.records()) {
      if (stRecord.strText.find(pcText) == std::string::npos) continue;
      ++uSeen;
      ASSERT_EQ(stRecord.strText.rfind(strPrefix, 0), 0u) << stRecord.strText;
      const std::string strLine = stRecord.strText.substr(strPrefix.size());
      bool bFound = false;
      for (const tagDocRow& stRow : s_vecRows) {
        if (std::regex_match(strLine, stRow.oPattern)) {
          bFound = true;
          EXPECT_EQ(stRow.strLevel, levelName(stRecord.enLevel)) << strLine;
        }
      }
      EXPECT_TRUE(bFound) << "no row of the table reads \"" << strLine << "\"";
    }
    EXPECT_EQ(uSeen, uCount) << "lines with \"" << pcText << "\"\n" << m_oLog.dump();
  }

  zqtest::CLogCapture m_oLog;
  std::vector<char> m_vecBuffer = std::vector<char>(PICTURE_BUF_SIZE);
};

const std::string PICTURE = pictest::makePicture(3000, 4);

TEST_F(OperatorLines, BoundLinesNameTheConnection) {
  const std::string strHead =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(PICTURE.size()) + "\r\n\r\n";
  struct tagCase {
    const char* pcName;
    tagRawAnswer stLater;  // the first answer on each connection is a picture
    const char* pcLine;
    const char* pcConnection;
  };
  const tagCase astCases[] = {
      {"silent after the header, kept", {strHead, ERawAfter::HOLD}, "(the silence bound)",
       "over a connection kept idle for "},
      {"trickling past the total, kept", {strHead + PICTURE, ERawAfter::KEEP, 200, 10},
       "(the total bound)", "over a connection kept idle for "},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcName);
    CPerConnectionCamera oCamera({zqtest::rawAnswer(PICTURE)}, stCase.stLater);
    CHttpConnectionSvr oConn(PORT, SHORT_BOUNDS);
    ASSERT_EQ(oConn.initHttp(), SRC_OK);
    ASSERT_EQ(fetch(oConn, oCamera.url()), SRC_OK) << m_oLog.dump();
    m_oLog.clear();
    EXPECT_EQ(fetch(oConn, oCamera.url()), SRC_ERR_FAILED);
    expectRowsOfTheTable(stCase.pcLine, 1);
    EXPECT_EQ(m_oLog.countText(stCase.pcConnection), 1u) << m_oLog.dump();
    // The connection over which the fetch failed is not used again, and a
    // new connection's bound line says so.
    m_oLog.clear();
    EXPECT_EQ(fetch(oConn, oCamera.url()), SRC_OK) << m_oLog.dump();
    EXPECT_EQ(m_oLog.countText("; connection new;"), 1u) << m_oLog.dump();
  }
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(std::string(stCase.pcName) + ", on a new connection");
    zqtest::CRawCamera oCamera([&stCase](int, int, const std::string&) { return stCase.stLater; });
    CHttpConnectionSvr oConn(PORT, SHORT_BOUNDS);
    ASSERT_EQ(oConn.initHttp(), SRC_OK);
    m_oLog.clear();
    EXPECT_EQ(fetch(oConn, oCamera.url("/p")), SRC_ERR_FAILED);
    expectRowsOfTheTable(stCase.pcLine, 1);
    EXPECT_EQ(m_oLog.countText("over a new connection."), 1u) << m_oLog.dump();
  }
}

// A camera away for a few fetches, then back: one line when it answers
// again, none for the pictures after.
TEST_F(OperatorLines, CameraBackAfterFailuresGetsOneLine) {
  bool bAway = true;
  std::mutex oMutex;
  zqtest::CRawCamera oCamera([&](int, int, const std::string&) {
    std::lock_guard<std::mutex> oLock(oMutex);
    return bAway ? tagRawAnswer{"", ERawAfter::RESET} : tagRawAnswer{zqtest::rawAnswer(PICTURE)};
  });
  CHttpConnectionSvr oConn(PORT, SHORT_BOUNDS);
  ASSERT_EQ(oConn.initHttp(), SRC_OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(oConn, oCamera.url("/p")), SRC_ERR_FAILED);
  {
    std::lock_guard<std::mutex> oLock(oMutex);
    bAway = false;
  }
  m_oLog.clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(oConn, oCamera.url("/p")), SRC_OK) << m_oLog.dump();
  expectRowsOfTheTable("answered again", 1);
  EXPECT_EQ(m_oLog.countText("answered again after 3 failed fetches in 0 s."), 1u) << m_oLog.dump();
}

// A picture that held the port longer than the fetcher's threshold gets one
// line with its timings; a quick one none.
TEST_F(OperatorLines, SlowPictureGetsOneLine) {
  const std::string strAnswer = zqtest::rawAnswer(PICTURE);
  const uint32_t ulDripMs = 250;
  const uint32_t ulDripBytes = static_cast<uint32_t>(strAnswer.size() / 22 + 1);  // about 5.5 s
  zqtest::CRawCamera oCamera([&](int, int, const std::string& strRequest) {
    return strRequest.rfind("GET /slow", 0) == 0
               ? tagRawAnswer{strAnswer, ERawAfter::KEEP, ulDripMs, ulDripBytes}
               : tagRawAnswer{strAnswer};
  });
  CHttpConnectionSvr oConn(PORT, {1000, 2000, 20000, 500});
  ASSERT_EQ(oConn.initHttp(), SRC_OK);
  EXPECT_EQ(fetch(oConn, oCamera.url("/quick")), SRC_OK);
  EXPECT_EQ(m_oLog.countText("holding the port"), 0u) << m_oLog.dump();
  m_oLog.clear();
  zqtest::CRawCamera oSlowCamera([&](int, int, const std::string&) {
    return tagRawAnswer{strAnswer, ERawAfter::KEEP, ulDripMs, ulDripBytes};
  });
  EXPECT_EQ(fetch(oConn, oSlowCamera.url("/slow")), SRC_OK) << m_oLog.dump();
  expectRowsOfTheTable("holding the port longer than", 1);
}

// The lines of answers that hold no picture, each a row of the table,
// after the transfer-failure line.
TEST_F(OperatorLines, AnswersWithoutAPictureGetTheirRows) {
  struct tagCase {
    const char* pcName;
    tagRawAnswer stAnswer;
    const char* pcLine;
  };
  const std::string strOk = "HTTP/1.1 200 OK\r\n";
  const tagCase astCases[] = {
      {"empty", {strOk + "Content-Length: 0\r\n\r\n"}, "The answer is empty"},
      {"a login page",
       {strOk + "Content-Type: text/html\r\nContent-Length: 25\r\n\r\n<html><b>Login</b></html>"},
       "The camera answered a text/html page: 'Login'"},
      {"a cut JPEG", {strOk + "Content-Type: image/jpeg\r\n\r\n\xFF\xD8\xFF\xE0\x00\x10JFIF", ERawAfter::CLOSE},
       "and its JPEG does not end as one does"},
      {"an answer without an end",
       {strOk + "Content-Type: application/octet-stream\r\n\r\n" + std::string(PICTURE_BUF_SIZE + 1, 'x'),
        ERawAfter::CLOSE},
       "without an end."},
      {"a header line over 100 KiB",
       {strOk + "X-Long: " + std::string(150000, 'a') + "\r\n\r\n", ERawAfter::CLOSE},
       "The header block did not end"},
  };
  for (const tagCase& stCase : astCases) {
    SCOPED_TRACE(stCase.pcName);
    zqtest::CRawCamera oCamera([&stCase](int, int, const std::string&) { return stCase.stAnswer; });
    CHttpConnectionSvr oConn(PORT, SHORT_BOUNDS);
    ASSERT_EQ(oConn.initHttp(), SRC_OK);
    m_oLog.clear();
    EXPECT_EQ(fetch(oConn, oCamera.url("/p")), SRC_ERR_FAILED);
    expectRowsOfTheTable(stCase.pcLine, 1);
    expectRowsOfTheTable("Errcode:", 1);
  }
}

// A fetcher without its libcurl handle (one that could not be made) gives
// no picture, with libcurl's code for a handle that failed to start.
TEST_F(OperatorLines, FetchWithoutAHandleWritesTheTransferFailureLine) {
  CHttpConnectionSvr oConn(PORT, SHORT_BOUNDS);
  EXPECT_EQ(fetch(oConn, "http://127.0.0.1:1/p"), SRC_ERR_FAILED);
  expectRowsOfTheTable("Errcode:2", 1);
  EXPECT_EQ(m_oLog.countText("curl object status error."), 1u) << m_oLog.dump();
}

}  // namespace
