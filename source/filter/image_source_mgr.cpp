#include "image_source_mgr.h"

#include <ace/Guard_T.h>

#include <memory>

#include "image_source.h"

CImageSource* CImageSourceMgr::createImageSource(uint32_t ulPortID,
                                                 const std::string& strFilterName) {
  ACE_Guard<ACE_Thread_Mutex> oGuard(m_oMapMutex);
  if (!oGuard.locked()) return nullptr;
  const auto itFound = m_mapImageSource.find(ulPortID);
  if (itFound != m_mapImageSource.end()) return itFound->second;
  // Held by a unique_ptr until the map owns it, so that a failed insertion
  // does not leak a fully built filter.
  std::unique_ptr<CImageSource> pNew(new CImageSource(ulPortID, strFilterName));
  m_mapImageSource.emplace(ulPortID, pNew.get());
  return pNew.release();
}

CImageSource* CImageSourceMgr::findImageSource(uint32_t ulPortID) {
  ACE_Guard<ACE_Thread_Mutex> oGuard(m_oMapMutex);
  if (!oGuard.locked()) return nullptr;
  const auto itFound = m_mapImageSource.find(ulPortID);
  return itFound == m_mapImageSource.end() ? nullptr : itFound->second;
}

void CImageSourceMgr::deleteImageSource(uint32_t ulPortID) {
  ACE_Guard<ACE_Thread_Mutex> oGuard(m_oMapMutex);
  if (!oGuard.locked()) return;
  const auto itFound = m_mapImageSource.find(ulPortID);
  if (itFound == m_mapImageSource.end()) return;
  CImageSource* const pFilter = itFound->second;
  m_mapImageSource.erase(itFound);
  delete pFilter;
}
