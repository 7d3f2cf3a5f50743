/*
 * Gives the picture tests repeatable data, distinct ports and a filter that lives for one test.
 * SetUp takes a port, creates the filter under it and opens it unless openAtStart says no;
 * TearDown deletes it by the same port. In between, tests feed it through push or prime, which
 * report failures to gtest instead of returning them.
 */
#include "picture_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "picture_compare.h"

namespace pictest {

std::string makePicture(size_t uSize, uint32_t ulSeed) {
  std::string strBytes(uSize, '\0');
  uint32_t ulState = ulSeed * 2654435761u + 12345u;
  for (size_t i = 0; i < uSize; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so equal seeds repeat the same bytes. The top byte is
    // used because the low bits of such a generator have short periods.
    ulState = ulState * 1103515245u + 12345u;
    strBytes[i] = static_cast<char>(ulState >> 24);
  }
  return strBytes;
}

uint32_t nextPort() {
  static std::atomic<uint32_t> s_ulNext{31000};
  return s_ulNext++;
}

std::string closedPortUrl() {
  // Bind a port, note it and close it again: nothing listens there after.
  const int iSock = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port lets bind pick a free port; getsockname then writes it back in network
  // order, hence ntohs below.
  sockaddr_in stAddr{};
  stAddr.sin_family = AF_INET;
  stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t iLen = sizeof(stAddr);
  bind(iSock, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr));
  getsockname(iSock, reinterpret_cast<sockaddr*>(&stAddr), &iLen);
  close(iSock);
  return "http://127.0.0.1:" + std::to_string(ntohs(stAddr.sin_port)) + "/x";
}

std::string portTag(uint32_t ulPort) { return "[PortID: " + std::to_string(ulPort) + "]"; }

void expectOneLine(const zqtest::CLogCapture& oLog, const tagLine& stWant) {
  const auto vecLines = oLog.withFormat(stWant.pcFormat);
  // ASSERT leaves only this function, not the calling test, and keeps vecLines[0] from being read
  // when nothing matched.
  ASSERT_EQ(vecLines.size(), 1u) << "lines with \"" << stWant.pcFormat << "\":\n" << oLog.dump();
  zqtest::expectLine(vecLines[0], stWant);
}

void FilterTest::SetUp() {
  m_ulPort = nextPort();
  m_pFilter = zqtest::module().createSourceFilter(m_ulPort, "picture-test");
  ASSERT_NE(m_pFilter, nullptr);
  if (openAtStart()) {
    ASSERT_EQ(m_pFilter->openDestSource(), SRC_OK);
  }
}

void FilterTest::TearDown() {
  // gtest runs TearDown even after a fatal failure in SetUp, so the pointer may still be null.
  if (m_pFilter != nullptr) {
    EXPECT_EQ(zqtest::module().deleteSourceFilter(m_ulPort), SRC_OK);
  }
}

zqtest::CHttpTestServer& FilterTest::server() {
  if (!m_pServer) m_pServer.reset(new zqtest::CHttpTestServer);
  return *m_pServer;
}

void FilterTest::push(const std::string& strPicture) {
  ASSERT_EQ(m_pFilter->sendDataPacket(strPicture.data(), static_cast<uint32_t>(strPicture.size()), 0),
            SRC_OK);
}

void FilterTest::prime(zqtest::CPictureReader& oReader) {
  push(std::string(1, 'p'));
  // Stops here if no picture came, as back() needs at least one.
  ASSERT_TRUE(oReader.readPictures(1, 100));
  ASSERT_TRUE(zqtest::samePicture(oReader.pictures().back(), std::string(1, 'p')));
}

}  // namespace pictest
