// CImageSourceMgr: the registry of filters by port. It owns every filter
// from createImageSource to deleteImageSource and holds m_oMapMutex for the
// whole of each operation, construction and destruction of a filter
// included. It never takes a filter's own mutex.
//
// Filters still registered when the registry is destroyed (at unload) are
// left alone: the host has already let go of the module by then.
#ifndef ZQ_SOURCE_IMAGE_SOURCE_MGR_H_
#define ZQ_SOURCE_IMAGE_SOURCE_MGR_H_

#include <ace/Thread_Mutex.h>
#include <stdint.h>

#include <map>
#include <string>

class CImageSource;

class CImageSourceMgr {
 public:
  // The registered filter of the port, or a new one named strFilterName;
  // null only if the mutex cannot be taken. Allocation failures pass to the
  // caller as exceptions, with the port left unregistered.
  CImageSource* createImageSource(uint32_t ulPortID, const std::string& strFilterName);

  // The registered filter of the port, or null.
  CImageSource* findImageSource(uint32_t ulPortID);

  // Unregisters the port, then destroys its filter. Unknown ports are fine.
  void deleteImageSource(uint32_t ulPortID);

 private:
  ACE_Thread_Mutex m_oMapMutex;
  std::map<uint32_t, CImageSource*> m_mapImageSource;
};

#endif  // ZQ_SOURCE_IMAGE_SOURCE_MGR_H_
