// Win32TlsCert.cpp -- PEM certificates, keys and CRLs into CryptoAPI stores and key containers; a peer's chain checked against the CA file alone, with reasons worded as the Linux backend's.
#include "platform/win32/Win32TlsCert.h"

#include <ncrypt.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Loads a certificate, its private key, CA certificates and an optional revocation list from PEM
// files, then checks peer certificates against them and describes a peer. Win32TlsFilesLoad fills
// a Win32TlsFiles in a fixed order, because the key import writes to the certificate context
// loaded just before it. Keys go into named system containers, so Win32TlsFilesFree has to delete
// the container as well as close the handles. Win32TlsPeerCheck needs the loaded engine: it builds
// a chain, turns the first problem into a reason, and then compares the host name. Failures travel
// as a status code plus a text in the caller's buffer.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr size_t kFileMax = 4u << 20;  // far above any certificate bundle

using Der = std::vector<BYTE>;

// One decoded block. Label is the text between BEGIN and the closing dashes, and the loaders
// choose by it which blocks they use.
struct PemBlock {
  std::string Label;  // "CERTIFICATE", "PRIVATE KEY", ...
  Der Bytes;
};

bool FileRead(const char* path, std::string* out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n = 0;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() < kFileMax) out->append(buf, n);
  // fread returns 0 both at the end of the file and on an error, so ferror tells them apart. It
  // has to be asked before fclose ends the stream.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// Every "-----BEGIN X-----" ... "-----END X-----" block of the text, decoded.
std::vector<PemBlock> PemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  constexpr const char kBegin[] = "-----BEGIN ";
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    // sizeof counts the terminating zero of kBegin, hence the minus one: the label starts right
    // behind "BEGIN ".
    const size_t labelAt = at + sizeof kBegin - 1;
    const size_t labelEnd = text.find("-----", labelAt);
    if (labelEnd == std::string::npos) break;
    PemBlock b{text.substr(labelAt, labelEnd - labelAt), {}};
    // The END line must carry the same label as its BEGIN line. A block without one ends the
    // search, and the blocks found before it are still returned.
    const std::string end = "-----END " + b.Label + "-----";
    const size_t bodyAt = labelEnd + 5;
    const size_t bodyEnd = text.find(end, bodyAt);
    if (bodyEnd == std::string::npos) break;
    const std::string body = text.substr(bodyAt, bodyEnd - bodyAt);
    DWORD size = 0;
    // The first call only measures the decoded size, the second one decodes. A block whose body is
    // not plain base64, such as a key with header lines above the data, is left out without an
    // error, so callers see it as missing.
    if (CryptStringToBinaryA(body.c_str(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, nullptr, &size,
                             nullptr, nullptr) &&
        size > 0) {
      b.Bytes.resize(size);
      if (CryptStringToBinaryA(body.c_str(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, b.Bytes.data(),
                               &size, nullptr, nullptr)) {
        b.Bytes.resize(size);
        blocks.push_back(std::move(b));
      }
    }
    // The search goes on behind the END line, so text between blocks is passed over and may hold
    // anything but a BEGIN marker.
    at = bodyEnd + end.size();
  }
  return blocks;
}

// Shared first step of the three loaders. It fails only when the file cannot be read; a readable
// file without PEM blocks gives ORBA_ST_OK and an empty list, and each loader then words its own
// "nothing in it" error.
StatusCode PemFileRead(const char* what, const char* path, std::vector<PemBlock>* blocks, char* text,
                       size_t textSize) {
  std::string content;
  if (!FileRead(path, &content)) {
    Win32TlsText(text, textSize, "cannot read %s file %s: %s", what, path, std::strerror(errno));
    return ORBA_ST_NOT_AVAILABLE;
  }
  *blocks = PemBlocks(content);
  return ORBA_ST_OK;
}

HCERTSTORE MemoryStore() {
  return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
}

// The CERTIFICATE blocks of a file into a new store; the first one comes back
// in *first when asked for.
StatusCode CertFileLoad(const char* what, const char* path, HCERTSTORE* store, PCCERT_CONTEXT* first, char* text,
                        size_t textSize) {
  // On failure *store and *first may already be set. They are left for the caller to release,
  // which Win32TlsFilesLoad does through Win32TlsFilesFree.
  std::vector<PemBlock> blocks;
  const StatusCode st = PemFileRead(what, path, &blocks, text, textSize);
  if (st != ORBA_ST_OK) return st;
  *store = MemoryStore();
  if (*store == nullptr) {
    Win32TlsText(text, textSize, "no certificate store (error %lu)", GetLastError());
    return ORBA_ST_NO_MEMORY;
  }
  bool any = false;
  for (const PemBlock& b : blocks) {
    if (b.Label != "CERTIFICATE" && b.Label != "TRUSTED CERTIFICATE") continue;
    // A context is asked for only with the first certificate and only when the caller wants it.
    // Each returned context is a reference that must be freed, so asking for the later ones would
    // leak them.
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(*store, X509_ASN_ENCODING, b.Bytes.data(),
                                          static_cast<DWORD>(b.Bytes.size()), CERT_STORE_ADD_ALWAYS,
                                          any || first == nullptr ? nullptr : &added)) {
      // One certificate that does not decode fails the whole file, even when others before it were
      // added.
      Win32TlsText(text, textSize, "no usable certificate in %s: a certificate that does not decode", path);
      return ORBA_ST_INVALID;
    }
    if (!any && first != nullptr) *first = added;
    any = true;
  }
  if (!any) {
    // A null first marks the CA file, where every certificate counts alike; otherwise the file
    // holds our own certificate. The two cases differ in the message only.
    if (first == nullptr) {
      Win32TlsText(text, textSize, "no certificate in CA file %s", path);
    } else {
      Win32TlsText(text, textSize, "no usable certificate in %s: no certificate in it", path);
    }
    return ORBA_ST_INVALID;
  }
  return ORBA_ST_OK;
}

StatusCode CrlFileLoad(const char* path, HCERTSTORE* store, char* text, size_t textSize) {
  std::vector<PemBlock> blocks;
  const StatusCode st = PemFileRead("revocation list", path, &blocks, text, textSize);
  if (st != ORBA_ST_OK) return st;
  *store = MemoryStore();
  if (*store == nullptr) return ORBA_ST_NO_MEMORY;
  bool any = false;
  // Blocks with other labels are skipped, so a list may share its file with certificates. Several
  // lists are all kept, and CrlReason walks through them.
  for (const PemBlock& b : blocks) {
    if (b.Label != "X509 CRL") continue;
    if (!CertAddEncodedCRLToStore(*store, X509_ASN_ENCODING, b.Bytes.data(), static_cast<DWORD>(b.Bytes.size()),
                                  CERT_STORE_ADD_ALWAYS, nullptr)) {
      Win32TlsText(text, textSize, "no revocation list in %s: a list that does not decode", path);
      return ORBA_ST_INVALID;
    }
    any = true;
  }
  if (!any) {
    Win32TlsText(text, textSize, "no revocation list in %s", path);
    return ORBA_ST_INVALID;
  }
  return ORBA_ST_OK;
}

// CryptDecodeObjectEx into a buffer of its own (LocalFree'd by the holder).
template <typename T>
struct Decoded {
  // Allocated by CryptDecodeObjectEx because of CRYPT_DECODE_ALLOC_FLAG. From is meant for one
  // call per object: a second one would overwrite the pointer and lose the first buffer.
  T* Value = nullptr;
  DWORD Size = 0;
  ~Decoded() {
    if (Value != nullptr) LocalFree(Value);
  }
  bool From(LPCSTR type, const BYTE* der, DWORD len) {
    return CryptDecodeObjectEx(kEncoding, type, der, len, CRYPT_DECODE_ALLOC_FLAG, nullptr, &Value, &Size) != 0;
  }
};

// A name for the context's key container, unique in the machine.
void KeyNameMake(wchar_t* name, size_t room) {
  // The process id separates running processes, the counter separates calls within one process,
  // and the clock's low half separates a later process that gets the same id. The first call in
  // process 1200 gives "tarmo-tls-1200-1-" and eight hex digits.
  static std::atomic<uint32_t> counter{0};
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  _snwprintf(name, room, L"tarmo-tls-%lu-%lu-%08lx", GetCurrentProcessId(),
             static_cast<unsigned long>(counter.fetch_add(1) + 1), now.dwLowDateTime);
  // _snwprintf writes no terminator when the text fills the buffer, so the last place is always
  // set to zero.
  name[room - 1] = 0;
}

// An RSA key (PKCS#1 DER) into a CryptoAPI container of its own: the
// certificate then names the container, which Schannel opens where it runs.
// Each import names the call that failed, null when the key is in place.
const char* RsaKeyImport(const Der& pkcs1, Win32TlsFiles* files) {
  Decoded<BYTE> blob;
  // The decoded form is already the private key blob that CryptImportKey takes, so no conversion
  // is needed in between.
  if (!blob.From(PKCS_RSA_PRIVATE_KEY, pkcs1.data(), static_cast<DWORD>(pkcs1.size()))) return "CryptDecodeObjectEx()";
  KeyNameMake(files->KeyName, sizeof files->KeyName / sizeof files->KeyName[0]);
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, files->KeyName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET)) {
    // No container was made, so the name is cleared and Win32TlsFilesFree will not try to delete
    // one. When a later step fails the name stays, because by then the container exists and has to
    // be removed.
    files->KeyName[0] = 0;
    return "CryptAcquireContext()";
  }
  HCRYPTKEY key = 0;
  const bool ok = CryptImportKey(prov, blob.Value, blob.Size, 0, 0, &key) != 0;
  // This drops the handle only. The key itself stays in the named container, where the certificate
  // property set below lets it be found again.
  if (ok) CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  if (!ok) return "CryptImportKey()";
  // Provider name, type and key slot must describe the container exactly as it was created above,
  // since KeyMatches opens the key through this property.
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = files->KeyName;
  info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
  info.dwProvType = PROV_RSA_AES;
  info.dwKeySpec = AT_KEYEXCHANGE;
  return CertSetCertificateContextProperty(files->Leaf, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)
             ? nullptr
             : "CertSetCertificateContextProperty()";
}

// The CNG blob's magic and size of a named curve, 0 when it is none of the three.
struct CurveRow {
  const char* Oid;
  ULONG Magic;
  // Length of one coordinate and of the private scalar, rounded up to whole bytes: 521 bits need
  // 66.
  ULONG Bytes;
  const char* Der;  // the OID's content octets
  // The length is kept beside the octets because they may contain a zero byte, where strlen would
  // stop.
  size_t DerLen;
};
constexpr CurveRow kCurves[] = {
    {szOID_ECC_CURVE_P256, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32, "\x2a\x86\x48\xce\x3d\x03\x01\x07", 8},
    {szOID_ECC_CURVE_P384, BCRYPT_ECDSA_PRIVATE_P384_MAGIC, 48, "\x2b\x81\x04\x00\x22", 5},
    {szOID_ECC_CURVE_P521, BCRYPT_ECDSA_PRIVATE_P521_MAGIC, 66, "\x2b\x81\x04\x00\x23", 5},
};
constexpr char kOidRsa[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";
constexpr char kOidEc[] = "\x2a\x86\x48\xce\x3d\x02\x01";

// One DER element: its tag and contents; false at the end or on a bad length.
struct DerIn {
  const BYTE* At;
  size_t Left;
};
// Reads the element at the front of *in and moves *in behind it, so repeated calls walk through
// siblings; calling it on the content goes one level down. On failure *in and *content are
// unchanged, though *tag may have been written.
bool DerNext(DerIn* in, BYTE* tag, DerIn* content) {
  if (in->Left < 2) return false;
  *tag = in->At[0];
  size_t len = in->At[1];
  size_t head = 2;
  // Long form: the low seven bits say how many length bytes follow. With 82 01 00 there are two,
  // len becomes 256 and head 4. A count of zero (indefinite length) is refused, and so are more
  // than three bytes, which keeps len below 16 MB.
  if (len & 0x80) {
    const size_t bytes = len & 0x7f;
    if (bytes == 0 || bytes > 3 || in->Left < 2 + bytes) return false;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | in->At[2 + i];
    head += bytes;
  }
  // Left is at least head here, so the subtraction cannot wrap. Comparing this way round also
  // avoids an overflow in head + len.
  if (in->Left - head < len) return false;
  *content = DerIn{in->At + head, len};
  in->At += head + len;
  in->Left -= head + len;
  return true;
}

bool DerIs(const DerIn& d, const char* bytes, size_t len) { return d.Left == len && std::memcmp(d.At, bytes, len) == 0; }

// PKCS#8's PrivateKeyInfo: the algorithm, its curve for EC, the inner key.
// CryptoAPI decodes it only on newer systems (and not under wine), so it is
// read here.
struct Pkcs8 {
  bool Rsa = false;
  const CurveRow* Curve = nullptr;
  Der Inner;
};
// Walks the outer sequence in its fixed order: version, algorithm, key octets. True means that
// Inner holds the inner key and that either Rsa or Curve says how to import it.
bool Pkcs8Read(const Der& der, Pkcs8* out) {
  DerIn all{der.data(), der.size()}, info{}, version{}, alg{}, oid{}, par{}, key{};
  BYTE tag = 0;
  if (!DerNext(&all, &tag, &info) || tag != 0x30) return false;
  if (!DerNext(&info, &tag, &version) || tag != 0x02) return false;
  if (!DerNext(&info, &tag, &alg) || tag != 0x30) return false;
  if (!DerNext(&alg, &tag, &oid) || tag != 0x06) return false;
  if (!DerNext(&info, &tag, &key) || tag != 0x04) return false;
  out->Rsa = DerIs(oid, kOidRsa, sizeof kOidRsa - 1);
  // The curve is read only for the EC algorithm, and only when it is given as an object
  // identifier. A curve outside kCurves leaves Curve null, and the function returns false.
  if (!out->Rsa && DerIs(oid, kOidEc, sizeof kOidEc - 1) && DerNext(&alg, &tag, &par) && tag == 0x06) {
    for (const CurveRow& c : kCurves) {
      if (DerIs(par, c.Der, c.DerLen)) out->Curve = &c;
    }
  }
  out->Inner.assign(key.At, key.At + key.Left);
  return out->Rsa || out->Curve != nullptr;
}

// An EC key (SEC 1 DER) into the CNG key storage under a name of its own. The
// public point comes from the certificate, so a key of another pair fails the
// signature test of the match check.
const char* EcKeyImport(const Der& sec1, const CurveRow* curve, Win32TlsFiles* files) {
  // ECPrivateKey: version, the private scalar, the curve unless PKCS#8 named it.
  DerIn all{sec1.data(), sec1.size()}, body{}, version{}, scalar{}, field{};
  BYTE tag = 0;
  if (!DerNext(&all, &tag, &body) || tag != 0x30 || !DerNext(&body, &tag, &version) || tag != 0x02 ||
      !DerNext(&body, &tag, &scalar) || tag != 0x04) {
    SetLastError(ERROR_INVALID_DATA);
    return "an EC private key";
  }
  // Looks through the optional fields only when the caller passed no curve. Tag 0xa0 is the
  // context field [0] that carries the curve identifier; other fields, such as the public key, are
  // passed over.
  while (curve == nullptr && DerNext(&body, &tag, &field)) {
    DerIn oid{};
    if (tag == 0xa0 && DerNext(&field, &tag, &oid) && tag == 0x06) {
      for (const CurveRow& c : kCurves) {
        if (DerIs(oid, c.Der, c.DerLen)) curve = &c;
      }
    }
  }
  const CRYPT_BIT_BLOB& point = files->Leaf->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  // An uncompressed point is one format byte plus X and Y, so P-256 needs 1 + 2 * 32 = 65 bytes. A
  // compressed point, 33 bytes there, is refused. The bound on the scalar keeps the right-aligned
  // copy below inside the blob.
  if (curve == nullptr || point.cbData != 1 + 2 * curve->Bytes || scalar.Left > curve->Bytes) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return "a named curve P-256, P-384 or P-521";
  }
  // Layout of the CNG blob: header, X, Y, then the private scalar, each number padded to
  // curve->Bytes. The zero fill supplies the padding.
  std::vector<BYTE> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 3 * curve->Bytes, 0);
  auto* head = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
  head->dwMagic = curve->Magic;
  head->cbKey = curve->Bytes;
  // Skips the point's format byte, because the blob holds the bare coordinates.
  std::memcpy(blob.data() + sizeof *head, point.pbData + 1, 2 * curve->Bytes);
  BYTE* d = blob.data() + sizeof *head + 2 * curve->Bytes;
  // The numbers are big-endian, so a short scalar goes to the right: 31 bytes on P-256 start at d
  // + 1 and leave d[0] zero.
  std::memcpy(d + curve->Bytes - scalar.Left, scalar.At, scalar.Left);
  KeyNameMake(files->KeyName, sizeof files->KeyName / sizeof files->KeyName[0]);
  NCRYPT_PROV_HANDLE prov = 0;
  if (NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS) return "NCryptOpenStorageProvider()";
  // Passing a name makes the imported key a stored one that can be opened later. The size is in
  // bytes and includes the terminating zero.
  NCryptBuffer nameBuf{static_cast<ULONG>((wcslen(files->KeyName) + 1) * sizeof(wchar_t)), NCRYPTBUFFER_PKCS_KEY_NAME,
                       files->KeyName};
  NCryptBufferDesc params{NCRYPTBUFFER_VERSION, 1, &nameBuf};
  NCRYPT_KEY_HANDLE key = 0;
  const SECURITY_STATUS s = NCryptImportKey(prov, 0, BCRYPT_ECCPRIVATE_BLOB, &params, &key, blob.data(),
                                            static_cast<DWORD>(blob.size()), NCRYPT_OVERWRITE_KEY_FLAG);
  // The blob holds the private scalar, so it is wiped as soon as the import is done, whether or
  // not that worked.
  SecureZeroMemory(blob.data(), blob.size());
  if (s == ERROR_SUCCESS) NCryptFreeObject(key);
  NCryptFreeObject(prov);
  if (s != ERROR_SUCCESS) {
    files->KeyName[0] = 0;
    // NCrypt functions return their status instead of setting the thread's last error. It is put
    // there because KeyFileLoad prints GetLastError() for each failed import.
    SetLastError(static_cast<DWORD>(s));
    return "NCryptImportKey()";
  }
  // Set only once the stored key exists. It makes Win32TlsFilesFree delete through CNG and not
  // through CryptoAPI.
  files->KeyIsCng = true;
  // dwProvType stays zero, which marks the provider as a CNG key storage provider; KeyMatches then
  // gets an NCrypt handle for it.
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = files->KeyName;
  info.pwszProvName = const_cast<wchar_t*>(MS_KEY_STORAGE_PROVIDER);
  return CertSetCertificateContextProperty(files->Leaf, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)
             ? nullptr
             : "CertSetCertificateContextProperty()";
}

// PKCS#8, PKCS#1 ("RSA PRIVATE KEY") or SEC 1 ("EC PRIVATE KEY"), unencrypted.
StatusCode KeyFileLoad(const char* path, Win32TlsFiles* files, char* text, size_t textSize) {
  std::vector<PemBlock> blocks;
  const StatusCode st = PemFileRead("key", path, &blocks, text, textSize);
  if (st != ORBA_ST_OK) return st;
  // The first key block decides, whether it imports or fails, and later ones are not tried. Blocks
  // with other labels, such as a certificate or EC parameters in the same file, are skipped.
  for (PemBlock& b : blocks) {
    const char* failed = "CryptDecodeObjectEx()";
    if (b.Label == "RSA PRIVATE KEY") {
      failed = RsaKeyImport(b.Bytes, files);
    } else if (b.Label == "EC PRIVATE KEY") {
      failed = EcKeyImport(b.Bytes, nullptr, files);
    } else if (b.Label == "PRIVATE KEY") {
      Pkcs8 p8;
      if (!Pkcs8Read(b.Bytes, &p8)) {
        failed = "an RSA key or an EC key of a named curve";
        SetLastError(ERROR_NOT_SUPPORTED);
      } else {
        failed = p8.Rsa ? RsaKeyImport(p8.Inner, files) : EcKeyImport(p8.Inner, p8.Curve, files);
      }
      SecureZeroMemory(p8.Inner.data(), p8.Inner.size());
    } else if (b.Label == "ENCRYPTED PRIVATE KEY") {
      Win32TlsText(text, textSize, "no usable private key in %s: an encrypted key", path);
      return ORBA_ST_INVALID;
    } else {
      continue;
    }
    SecureZeroMemory(b.Bytes.data(), b.Bytes.size());
    if (failed != nullptr) {
      Win32TlsText(text, textSize, "no usable private key in %s: %s failed (error 0x%lx)", path, failed,
                   GetLastError());
      return ORBA_ST_INVALID;
    }
    return ORBA_ST_OK;
  }
  Win32TlsText(text, textSize, "no usable private key in %s: no key in it", path);
  return ORBA_ST_INVALID;
}

// The key container's key and the certificate are one pair when the key signs
// something that the certificate's public key verifies.
bool KeyMatches(PCCERT_CONTEXT leaf) {
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
  DWORD spec = 0;
  BOOL mustFree = FALSE;
  // Finds the key through the property that the import set on the certificate. The flag allows CNG
  // handles; spec then says which kind came back and so how it must be used and freed.
  if (!CryptAcquireCertificatePrivateKey(leaf, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG, nullptr, &key, &spec, &mustFree)) {
    return false;
  }
  bool ok = false;
  if (spec == CERT_NCRYPT_KEY_SPEC) {
    // The CNG key was made with the certificate's public point; a stranger's
    // private scalar then signs what that point does not verify.
    BYTE hash[32] = {1, 2, 3, 4};
    // An ECDSA signature is two numbers of curve size, at most 2 * 66 = 132 bytes for P-521, so
    // 160 is enough. The hash is just a fixed test value; its content does not matter.
    BYTE sig[160];
    DWORD sigLen = 0;
    BCRYPT_KEY_HANDLE pub = nullptr;
    if (NCryptSignHash(key, nullptr, hash, sizeof hash, sig, sizeof sig, &sigLen, 0) == ERROR_SUCCESS &&
        CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &leaf->pCertInfo->SubjectPublicKeyInfo, 0, nullptr, &pub)) {
      ok = BCryptVerifySignature(pub, nullptr, hash, sizeof hash, sig, sigLen, 0) == 0;
      BCryptDestroyKey(pub);
    }
    if (mustFree) NCryptFreeObject(key);
    return ok;
  }
  // A CryptoAPI key is not tested by signing. Its container yields the public half, which is
  // compared with the one in the certificate.
  DWORD size = 0;
  if (CryptExportPublicKeyInfo(key, spec, X509_ASN_ENCODING, nullptr, &size)) {
    std::vector<BYTE> info(size);
    auto* pub = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
    ok = CryptExportPublicKeyInfo(key, spec, X509_ASN_ENCODING, pub, &size) &&
         CertComparePublicKeyInfo(X509_ASN_ENCODING, pub, &leaf->pCertInfo->SubjectPublicKeyInfo);
  }
  // mustFree tells whether this handle belongs to the caller. When it is false the handle must not
  // be released here.
  if (mustFree) CryptReleaseContext(key, 0);
  return ok;
}

// A chain engine whose only roots are the CA bundle's.
StatusCode EngineMake(Win32TlsFiles* files, char* text, size_t textSize) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  // Exclusive roots replace the system's root store for this engine, so a CA that Windows trusts
  // does not count unless it is in the file. The cache-only flag keeps chain building from
  // fetching anything over the network.
  config.hExclusiveRoot = files->Ca;
  config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  if (!CertCreateCertificateChainEngine(&config, &files->Engine)) {
    Win32TlsText(text, textSize, "no chain engine for the CA file (error %lu)", GetLastError());
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

}  // namespace

// Without a buffer this does nothing, so callers need no test of their own. Longer texts are cut
// to fit and stay terminated.
void Win32TlsText(char* text, size_t textSize, const char* format, ...) {
  if (text == nullptr || textSize == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, textSize, format, args);
  va_end(args);
}

// Overwrites *files without releasing what it held, so a loaded one must be freed first. The
// certificate comes before the key, which is attached to it and, for EC, takes its public point
// from it. On failure everything made so far is released again and *files is back in its empty
// state.
StatusCode Win32TlsFilesLoad(const SysTlsConfig* config, Win32TlsFiles* files, char* text, size_t textSize) {
  *files = Win32TlsFiles{};
  StatusCode st = CertFileLoad("certificate", config->CertFile, &files->Own, &files->Leaf, text, textSize);
  if (st == ORBA_ST_OK) st = KeyFileLoad(config->KeyFile, files, text, textSize);
  if (st == ORBA_ST_OK && !KeyMatches(files->Leaf)) {
    Win32TlsText(text, textSize, "the key in %s does not match the certificate in %s", config->KeyFile,
                 config->CertFile);
    st = ORBA_ST_INVALID;
  }
  if (st == ORBA_ST_OK) st = CertFileLoad("CA", config->CaFile, &files->Ca, nullptr, text, textSize);
  if (st == ORBA_ST_OK && config->CrlFile != nullptr) st = CrlFileLoad(config->CrlFile, &files->Crl, text, textSize);
  if (st == ORBA_ST_OK) st = EngineMake(files, text, textSize);
  if (st != ORBA_ST_OK) Win32TlsFilesFree(files);
  return st;
}

// Copes with a partly filled struct, which is how the failure path of Win32TlsFilesLoad uses it,
// and resets it at the end so that a second call does nothing.
void Win32TlsFilesFree(Win32TlsFiles* files) {
  if (files->Engine != nullptr) CertFreeCertificateChainEngine(files->Engine);
  if (files->Leaf != nullptr) CertFreeCertificateContext(files->Leaf);
  for (HCERTSTORE s : {files->Own, files->Ca, files->Crl}) {
    if (s != nullptr) CertCloseStore(s, 0);
  }
  if (files->KeyName[0] != 0 && files->KeyIsCng) {
    NCRYPT_PROV_HANDLE prov = 0;
    NCRYPT_KEY_HANDLE key = 0;
    if (NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0) == ERROR_SUCCESS) {
      // NCryptDeleteKey also frees the handle when it succeeds, so no NCryptFreeObject follows for
      // the key.
      if (NCryptOpenKey(prov, &key, files->KeyName, 0, 0) == ERROR_SUCCESS) NCryptDeleteKey(key, 0);
      NCryptFreeObject(prov);
    }
  } else if (files->KeyName[0] != 0) {
    HCRYPTPROV prov = 0;
    // With CRYPT_DELETEKEYSET the call deletes the container and gives back no usable handle, so
    // there is nothing to release.
    CryptAcquireContextW(&prov, files->KeyName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
  }
  *files = Win32TlsFiles{};
}

namespace {

// The reasons in the Linux backend's words, so a log line reads the same on
// both systems.
constexpr const char* kUnknownCa = "unknown CA";
constexpr const char* kExpired = "certificate has expired";
constexpr const char* kNotYetValid = "certificate is not yet valid";
constexpr const char* kRevoked = "certificate revoked";

// Chain errors and their reasons, the first that applies named. A time error
// is told apart (expired, not yet valid) by the certificate it is on.
struct TrustRow {
  // The error bits that share this reason. A null Reason means that ChainReason works out the text
  // itself, from the dates or from the peer's role.
  DWORD Bits;
  const char* Reason;
};
// Order matters, since the first matching row wins: a chain that is both expired and from a
// foreign root is reported as "unknown CA".
constexpr TrustRow kTrustReasons[] = {
    {CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC, kUnknownCa},
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "certificate signature failure"},
    {CERT_TRUST_IS_REVOKED, kRevoked},
    {CERT_TRUST_IS_NOT_TIME_VALID, nullptr},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, nullptr},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "invalid CA certificate"},
    {CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_POLICY_CONSTRAINTS | CERT_TRUST_INVALID_NAME_CONSTRAINTS |
         CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT |
         CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT | CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
     "certificate not trusted"},
};
// Revocation is checked against the CRL file here, not by the chain engine.
constexpr DWORD kTrustIgnored = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION |
                                CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_CTL_IS_NOT_TIME_VALID;

// Which way a time error points: the first certificate of the chain outside
// its validity.
const char* TimeReason(const CERT_SIMPLE_CHAIN* chain) {
  for (DWORD i = 0; i < chain->cElement; ++i) {
    // Compares with the current time: negative before the validity period, positive after it, zero
    // inside.
    const LONG where = CertVerifyTimeValidity(nullptr, chain->rgpElement[i]->pCertContext->pCertInfo);
    if (where < 0) return kNotYetValid;
    if (where > 0) return kExpired;
  }
  // Reached when no certificate is outside its dates at this moment although the engine reported a
  // time error; the reason must still be a text and not null.
  return kExpired;
}

// The chain's root must be one of the CA bundle's own certificates, whatever
// the engine found trusted.
bool RootIsOurs(HCERTSTORE ca, const CERT_SIMPLE_CHAIN* chain) {
  if (chain->cElement == 0) return false;
  PCCERT_CONTEXT root = chain->rgpElement[chain->cElement - 1]->pCertContext;
  // Looks for exactly this certificate, not merely for one with the same subject name.
  PCCERT_CONTEXT found = CertFindCertificateInStore(ca, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}

// One certificate against the CRLs of its issuer: a list the issuer signed must
// be there for the leaf, be current, and not name it.
const char* CrlReason(HCERTSTORE crls, PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, bool listRequired) {
  // CertGetCRLFromStore frees the list passed in as the previous one. Going round the loop
  // therefore needs no free, while every return from inside it does.
  PCCRL_CONTEXT crl = nullptr;
  bool seen = false;
  for (;;) {
    // Set anew on each pass because the call changes them: they go in as the checks wanted, and a
    // bit still set afterwards is a check that failed.
    DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
    crl = CertGetCRLFromStore(crls, issuer, crl, &flags);
    if (crl == nullptr) break;
    if ((flags & CERT_STORE_SIGNATURE_FLAG) != 0) continue;  // not the issuer's signature
    seen = true;
    // A list outside its dates ends the check with that reason, before its entries are looked at.
    if ((flags & CERT_STORE_TIME_VALIDITY_FLAG) != 0) {
      FILETIME now{};
      GetSystemTimeAsFileTime(&now);
      const bool early = CompareFileTime(&crl->pCrlInfo->ThisUpdate, &now) > 0;
      CertFreeCRLContext(crl);
      return early ? "revocation list is not yet valid" : "revocation list has expired";
    }
    // The call succeeds whether or not the certificate is listed; only a non-null entry means
    // revoked.
    PCRL_ENTRY entry = nullptr;
    if (CertFindCertificateInCRL(cert, crl, 0, nullptr, &entry) && entry != nullptr) {
      CertFreeCRLContext(crl);
      return kRevoked;
    }
  }
  // A missing list is an error for the leaf only. For a CA further up the chain it is accepted, so
  // a CRL file with just the issuing CA's list will do.
  return seen || !listRequired ? nullptr : "no revocation list for the issuer";
}

// Returns null when the chain is accepted, else a constant text. The engine's error bits are
// corrected by our own root test, matched against the table, and only a chain without remaining
// errors goes on to the CRLs.
const char* ChainReason(const Win32TlsFiles* files, const CERT_CHAIN_CONTEXT* chain, bool peerIsServer) {
  if (chain->cChain == 0) return kUnknownCa;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  DWORD bits = chain->TrustStatus.dwErrorStatus & ~kTrustIgnored;
  if (RootIsOurs(files->Ca, simple)) {
    // Clears the untrusted-root bit alone. A partial chain that ends in a certificate from the CA
    // file keeps its own bit and is still "unknown CA".
    bits &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  } else {
    bits |= CERT_TRUST_IS_UNTRUSTED_ROOT;
  }
  for (const TrustRow& r : kTrustReasons) {
    if ((bits & r.Bits) == 0) continue;
    if (r.Reason != nullptr) return r.Reason;
    if (r.Bits == CERT_TRUST_IS_NOT_TIME_VALID) return TimeReason(simple);
    return peerIsServer ? "certificate is not for server authentication" : "certificate is not for client authentication";
  }
  // Catches error bits that no row of the table names, so an unlisted error still refuses the
  // chain.
  if (bits != 0) return "certificate not trusted";
  if (files->Crl == nullptr) return nullptr;
  // Pairs each certificate with the next one, its issuer, and stops before the root, which has
  // none. In a chain of three the leaf must have a list from the intermediate, while the
  // intermediate is checked only if the root's list is there.
  for (DWORD i = 0; i + 1 < simple->cElement; ++i) {
    const char* reason =
        CrlReason(files->Crl, simple->rgpElement[i]->pCertContext, simple->rgpElement[i + 1]->pCertContext, i == 0);
    if (reason != nullptr) return reason;
  }
  return nullptr;
}

// A DNS name against a certificate's name: equal without regard to case, or a
// left-most "*" that stands for one whole label.
bool DnsNameMatches(const char* pattern, const char* name) {
  if (pattern[0] == '*' && pattern[1] == '.') {
    const char* dot = std::strchr(name, '.');
    return dot != nullptr && dot != name && _stricmp(pattern + 1, dot) == 0 && std::strchr(pattern + 2, '.') != nullptr;
  }
  return _stricmp(pattern, name) == 0;
}

std::string Narrow(const wchar_t* wide) {
  char buf[512];
  // The length -1 converts up to and including the terminator. A name that does not fit in 512
  // bytes fails the conversion and comes back empty, not cut, so it cannot match by its beginning.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, buf, sizeof buf, nullptr, nullptr);
  return n > 0 ? std::string(buf) : std::string();
}

// The server's certificate names the host: its subject alternative names (DNS
// or IP address), or without any DNS name its common name, as OpenSSL checks.
const char* NameReason(PCCERT_CONTEXT cert, const char* expected) {
  uint8_t ip[16];
  size_t ipLen = 0;
  // An expected name that parses as an address is compared with the IP entries only, as 4 or 16
  // raw bytes. DNS entries and the common name are then not considered, so a wildcard cannot match
  // an address.
  if (inet_pton(AF_INET, expected, ip) == 1) {
    ipLen = 4;
  } else if (inet_pton(AF_INET6, expected, ip) == 1) {
    ipLen = 16;
  }
  const char* reason = ipLen != 0 ? "certificate does not name the address" : "certificate does not name the host";
  bool anyDns = false;
  const CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                                cert->pCertInfo->rgExtension);
  Decoded<CERT_ALT_NAME_INFO> alt;
  if (ext != nullptr && alt.From(X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData)) {
    for (DWORD i = 0; i < alt.Value->cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& e = alt.Value->rgAltEntry[i];
      if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
        // Noted even when the name does not match: one DNS entry is enough to rule out the common
        // name below.
        anyDns = true;
        if (ipLen == 0 && DnsNameMatches(Narrow(e.pwszDNSName).c_str(), expected)) return nullptr;
      } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && ipLen != 0 && e.IPAddress.cbData == ipLen &&
                 std::memcmp(e.IPAddress.pbData, ip, ipLen) == 0) {
        return nullptr;
      }
    }
  }
  if (ipLen != 0 || anyDns) return reason;
  wchar_t cn[256];
  CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn, 256);
  return DnsNameMatches(Narrow(cn).c_str(), expected) ? nullptr : reason;
}

}  // namespace

StatusCode Win32TlsPeerCheck(const Win32TlsFiles* files, PCCERT_CONTEXT peer, bool peerIsServer,
                             const char* expectedName, char* text, size_t textSize) {
  // Asks for the usage that fits the peer's role; a certificate limited to other usages gets the
  // usage error bit, which ChainReason words by role.
  LPSTR usage[] = {const_cast<LPSTR>(peerIsServer ? szOID_PKIX_KP_SERVER_AUTH : szOID_PKIX_KP_CLIENT_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Success means only that a chain was built; its faults are in the trust status, which
  // ChainReason reads. The peer's own store is passed as an extra place to find intermediate
  // certificates.
  if (!CertGetCertificateChain(files->Engine, peer, nullptr, peer->hCertStore, &para,
                               CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain)) {
    Win32TlsText(text, textSize, "certificate chain not built (error %lu)", GetLastError());
    return ORBA_ST_INVALID;
  }
  const char* reason = ChainReason(files, chain, peerIsServer);
  // The chain can go before the reason is used, because every reason is a constant text and does
  // not point into it.
  CertFreeCertificateChain(chain);
  // The name is checked only on a server whose chain was accepted. A null expectedName skips this
  // check.
  if (reason == nullptr && peerIsServer && expectedName != nullptr) reason = NameReason(peer, expectedName);
  if (reason == nullptr) return ORBA_ST_OK;
  Win32TlsText(text, textSize, "%s", reason);
  return ORBA_ST_INVALID;
}

void Win32TlsPeerDescribe(PCCERT_CONTEXT peer, SysTlsPeer* out) {
  *out = SysTlsPeer{};
  wchar_t cn[256];
  CertGetNameStringW(peer, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn, 256);
  const std::string name = Narrow(cn);
  // Leaves one byte for the terminator, which the reset above has already put there. If the cut
  // falls inside a UTF-8 character, the next line moves it back to that character's first byte.
  size_t n = name.size() < sizeof out->CommonName ? name.size() : sizeof out->CommonName - 1;
  while (n > 0 && n < name.size() && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80) --n;  // whole characters only
  std::memcpy(out->CommonName, name.data(), n);
  BYTE hash[32];
  DWORD len = sizeof hash;
  if (CryptHashCertificate(0, CALG_SHA_256, 0, peer->pbCertEncoded, peer->cbCertEncoded, hash, &len) &&
      len == sizeof hash) {
    // Each pass writes two digits and a zero that the next pass overwrites, so 32 bytes need room
    // for 64 digits and a terminator. If hashing fails the field stays as it was reset.
    for (DWORD i = 0; i < len; ++i) std::snprintf(out->FingerprintHex + 2 * i, 3, "%02x", hash[i]);
  }
}
