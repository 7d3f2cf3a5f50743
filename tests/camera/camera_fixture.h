// The camera tests' fixture: an opened filter of the built module, primed so
// that it fetches, and a fetch that names a URL and reads everything out.
#ifndef ZQ_TESTS_CAMERA_CAMERA_FIXTURE_H_
#define ZQ_TESTS_CAMERA_CAMERA_FIXTURE_H_

#include <string>
#include <vector>

#include "camera_server.h"
#include "picture_fixture.h"

namespace camtest {

class CameraTest : public pictest::FilterTest {
 protected:
  void SetUp() override {
    pictest::FilterTest::SetUp();
    m_oReader = zqtest::CPictureReader(m_pFilter, 2044, 1);
    prime(m_oReader);
  }
  // Names strUrl and reads until everything is out; true when a picture came.
  bool fetch(const std::string& strUrl) {
    const size_t uBefore = m_oReader.pictures().size();
    m_pFilter->setLocalAddr(strUrl, 0);
    m_oReader.drain();
    return m_oReader.pictures().size() == uBefore + 1;
  }
  // "[CHttpConnectionSvr::getPicture] [PortID: N] " + strTail: a fetcher line.
  std::string fetcherText(const std::string& strTail) const {
    return "[CHttpConnectionSvr::getPicture] " + pictest::portTag(m_ulPort) + " " + strTail;
  }

  // The texts of the transfer-failure lines logged so far: the lines with
  // module id 0x6000001, one per fetch that gave no picture.
  std::vector<std::string> transferFailures() const {
    std::vector<std::string> vecTexts;
    for (const tagZqLogRecord& stRecord : m_oLog.records()) {
      if (stRecord.ulModuleID == 0x6000001) vecTexts.push_back(stRecord.strText);
    }
    return vecTexts;
  }

  zqtest::CPictureReader m_oReader{nullptr};
};

}  // namespace camtest

#endif  // ZQ_TESTS_CAMERA_CAMERA_FIXTURE_H_
