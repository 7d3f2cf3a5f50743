// Keeps libcurl in the process for good once the module lets libcurl's
// lookup threads outlive their transfers (CURLOPT_QUICK_EXIT).
//
// Such a thread waits in the system's resolver for as long as that tries
// (resolv.conf's timeout times attempts), then returns into libcurl's code
// to free its state. A host that unloads the module meanwhile would unload
// libcurl with it, unless something else holds libcurl, and the thread
// would then jump into unmapped memory.
#ifndef ZQ_SOURCE_CURL_RESIDENCE_H_
#define ZQ_SOURCE_CURL_RESIDENCE_H_

// Marks the loaded libcurl RTLD_NODELETE. Once per load of the module; true
// when libcurl now stays.
bool keepLibcurlLoaded() noexcept;

#endif  // ZQ_SOURCE_CURL_RESIDENCE_H_
