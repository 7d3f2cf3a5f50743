#include "picture_format.h"

#include <stdint.h>
#include <string.h>

namespace {

// A JPEG's header before its first scan: APPn (EXIF, XMP, ICC profiles in
// pieces), tables and the frame, a few dozen segments in any camera's
// picture. More is no picture, and the walk stays bounded.
constexpr size_t JPEG_MAX_SEGMENTS = 256;
// Fill bytes FF before one marker.
constexpr size_t JPEG_MAX_FILL = 64;

bool startsWith(const unsigned char* pucData, size_t uLength, const char* pcSignature,
                size_t uSignature) {
  return uLength >= uSignature && memcmp(pucData, pcSignature, uSignature) == 0;
}

bool isPadding(unsigned char uc) {
  return uc == 0x00 || uc == 0xFF || uc == ' ' || uc == '\t' || uc == '\r' || uc == '\n';
}

// Where the picture's bytes end once the padding after them is dropped,
// not before uFloor.
size_t endPastPadding(const unsigned char* pucData, size_t uLength, size_t uFloor) {
  size_t uEnd = uLength;
  const size_t uLowest = uLength - uFloor > PICTURE_MAX_PADDING ? uLength - PICTURE_MAX_PADDING
                                                                 : uFloor;
  while (uEnd > uLowest && isPadding(pucData[uEnd - 1])) --uEnd;
  return uEnd;
}

// Walks the segments after SOI by their lengths; true with *puScan at the
// first SOS segment's end when they reach it within the bytes.
bool jpegReachesScan(const unsigned char* pucData, size_t uLength, size_t* puScan) {
  size_t uAt = 2;
  for (size_t uCount = 0; uCount < JPEG_MAX_SEGMENTS; ++uCount) {
    if (uAt >= uLength || pucData[uAt] != 0xFF) return false;
    const size_t uFillEnd = uLength - uAt > JPEG_MAX_FILL ? uAt + JPEG_MAX_FILL : uLength;
    while (uAt < uFillEnd && pucData[uAt] == 0xFF) ++uAt;
    if (uAt >= uFillEnd) return false;
    const unsigned char ucMarker = pucData[uAt++];
    // TEM and RSTn stand alone; a second SOI, an EOI or a stuffed 00
    // before any scan is no picture.
    if (ucMarker == 0x01 || (ucMarker >= 0xD0 && ucMarker <= 0xD7)) continue;
    if (ucMarker == 0xD8 || ucMarker == 0xD9 || ucMarker == 0x00) return false;
    if (uLength - uAt < 2) return false;
    const size_t uSegment = static_cast<size_t>(pucData[uAt]) << 8 | pucData[uAt + 1];
    if (uSegment < 2 || uSegment > uLength - uAt) return false;
    uAt += uSegment;
    if (ucMarker == 0xDA) {
      *puScan = uAt;
      return true;
    }
  }
  return false;
}

EPictureEnd jpegEnd(const unsigned char* pucData, size_t uLength) {
  size_t uScan = 0;
  if (!jpegReachesScan(pucData, uLength, &uScan)) return EPictureEnd::CUT;
  const size_t uEnd = endPastPadding(pucData, uLength, uScan);
  return uEnd >= uScan + 2 && pucData[uEnd - 2] == 0xFF && pucData[uEnd - 1] == 0xD9
             ? EPictureEnd::WHOLE
             : EPictureEnd::CUT;
}

EPictureEnd pngEnd(const unsigned char* pucData, size_t uLength) {
  // An IEND chunk: length 0, its type, the CRC of its type.
  static const unsigned char s_aucIend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  const size_t uEnd = endPastPadding(pucData, uLength, 8);
  if (uEnd < 8 + sizeof(s_aucIend)) return EPictureEnd::CUT;
  return memcmp(pucData + uEnd - sizeof(s_aucIend), s_aucIend, sizeof(s_aucIend)) == 0
             ? EPictureEnd::WHOLE
             : EPictureEnd::CUT;
}

}  // namespace

EPictureFormat pictureFormatOf(const char* pcData, size_t uLength) {
  if (pcData == nullptr) return EPictureFormat::UNKNOWN;
  const unsigned char* pucData = reinterpret_cast<const unsigned char*>(pcData);
  if (startsWith(pucData, uLength, "\xFF\xD8\xFF", 3)) return EPictureFormat::JPEG;
  if (startsWith(pucData, uLength, "\x89PNG\r\n\x1A\n", 8)) return EPictureFormat::PNG;
  if (startsWith(pucData, uLength, "GIF87a", 6) || startsWith(pucData, uLength, "GIF89a", 6)) {
    return EPictureFormat::GIF;
  }
  if (startsWith(pucData, uLength, "BM", 2)) return EPictureFormat::BMP;
  if (startsWith(pucData, uLength, "RIFF", 4) && uLength >= 12 &&
      memcmp(pucData + 8, "WEBP", 4) == 0) {
    return EPictureFormat::WEBP;
  }
  if (startsWith(pucData, uLength, "II*\0", 4) || startsWith(pucData, uLength, "MM\0*", 4)) {
    return EPictureFormat::TIFF;
  }
  return EPictureFormat::UNKNOWN;
}

const char* pictureFormatName(EPictureFormat enFormat) {
  switch (enFormat) {
    case EPictureFormat::UNKNOWN: return "";
    case EPictureFormat::JPEG: return "JPEG";
    case EPictureFormat::PNG: return "PNG";
    case EPictureFormat::GIF: return "GIF";
    case EPictureFormat::BMP: return "BMP";
    case EPictureFormat::WEBP: return "WebP";
    case EPictureFormat::TIFF: return "TIFF";
  }
  return "";
}

EPictureEnd pictureEndOf(const char* pcData, size_t uLength) {
  const unsigned char* pucData = reinterpret_cast<const unsigned char*>(pcData);
  switch (pictureFormatOf(pcData, uLength)) {
    case EPictureFormat::JPEG: return jpegEnd(pucData, uLength);
    case EPictureFormat::PNG: return pngEnd(pucData, uLength);
    default: return EPictureEnd::UNCHECKED;
  }
}
