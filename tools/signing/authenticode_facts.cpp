// What tools/sign-exe.sh decides an Authenticode signature on: read as data
// by OpenSSL's parser, never from a report meant for people, so that no text
// a certificate, a time stamp or a file carries can change a verdict. It
// prints words of its own and numbers only.
//
//   authenticode_facts certificate CERT.der
//     "code-signing" when the certificate's extended key usage holds the
//     code-signing OID (1.3.6.1.5.5.7.3.3); "self-issued" when its issuer's
//     name is its subject's; "not-after SECONDS", the
//     end of its validity in seconds since 1970; and "revocation-list URI"
//     for each URI of its CRL distribution points (characters outside
//     printable ASCII as '?').
//   authenticode_facts pe EXE
//     "TABLE_OFFSET TABLE_SIZE FILE_SIZE CHECKSUM_OFFSET": where the
//     certificate table is (0 0 when there is none), how long the file is,
//     where its checksum field is.
//   authenticode_facts signatures SIGNATURE.der GIVEN.der CONTENT.der FOLDER
//     SIGNATURE.der is a file's Authenticode signature (PKCS#7 SignedData);
//     GIVEN.der the certificate it must be made by; CONTENT.der what
//     `osslsigncode extract-data -h sha256` makes of the unsigned exe, which
//     carries its digest. One line per signature, the primary one first and
//     then each nested one, at any depth, where it is met:
//       NUMBER DEPTH SIGNER DIGEST STAMP
//     SIGNER: given (its signer's certificate is GIVEN.der, byte for byte),
//     same-subject (another certificate with the same subject) or other;
//     DIGEST: over-in (its SHA-256 digest is the unsigned exe's),
//     not-over-in, or other-algorithm; STAMP: rfc3161, countersignature or
//     none. FOLDER gets signature-NUMBER.der, the signature alone (without
//     the signatures nested in it), and signer-NUMBER.der, its signer's
//     certificate.
//
// Exit status 0 when the data could be read, 1 with one line on standard
// error when not, 2 for a wrong command line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

constexpr char NESTED_SIGNATURE_OID[] = "1.3.6.1.4.1.311.2.4.1";
constexpr char RFC3161_TIME_STAMP_OID[] = "1.3.6.1.4.1.311.3.3.1";
constexpr char INDIRECT_DATA_OID[] = "1.3.6.1.4.1.311.2.1.4";
// Far beyond any signer's practice; a bound on what a hostile file can make
// this walk do.
constexpr int SIGNATURES_MAX = 64;
constexpr int DEPTH_MAX = 8;
// A PE data directory: its offset and its size, 4 bytes each.
constexpr std::size_t DATA_DIRECTORY_SIZE = 8;

using Bytes = std::vector<unsigned char>;

bool read_file(const char *path, Bytes *bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

bool write_file(const std::string &path, const Bytes &bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

int refuse(const char *what) {
  std::fprintf(stderr, "authenticode_facts: %s\n", what);
  return 1;
}
bool unreadable(const char *what) { return refuse(what) == 0; }

// The DER encoding of an object, by OpenSSL's i2d function for its type.
template <typename T> Bytes der_of(const T *object, int (*i2d)(const T *, unsigned char **)) {
  unsigned char *data = nullptr;
  const int length = i2d(object, &data);
  Bytes bytes;
  if (length > 0) bytes.assign(data, data + length);
  OPENSSL_free(data);
  return bytes;
}

X509 *certificate_from(const Bytes &der) {
  const unsigned char *cursor = der.data();
  X509 *certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (certificate != nullptr && cursor != der.data() + der.size()) {
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

PKCS7 *signed_data_from(const unsigned char *data, long length) {
  const unsigned char *cursor = data;
  PKCS7 *p7 = d2i_PKCS7(nullptr, &cursor, length);
  if (p7 != nullptr && (cursor != data + length || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr)) {
    PKCS7_free(p7);
    return nullptr;
  }
  return p7;
}

bool has_oid(const ASN1_OBJECT *object, const char *oid) {
  char text[80];
  return OBJ_obj2txt(text, sizeof text, object, 1) > 0 && std::strcmp(text, oid) == 0;
}

// The URIs of the certificate's CRL distribution points, one line each.
void print_revocation_lists(X509 *certificate) {
  auto *points =
      static_cast<CRL_DIST_POINTS *>(X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT *point = sk_DIST_POINT_value(points, i);
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    const GENERAL_NAMES *names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      std::string uri(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.uniformResourceIdentifier)),
                      static_cast<std::size_t>(ASN1_STRING_length(name->d.uniformResourceIdentifier)));
      std::replace_if(
          uri.begin(), uri.end(), [](char c) { return c <= ' ' || c > '~'; }, '?');
      std::printf("revocation-list %s\n", uri.c_str());
    }
  }
  CRL_DIST_POINTS_free(points);
}

int certificate_facts(const char *path) {
  Bytes der;
  if (!read_file(path, &der)) return refuse("the certificate cannot be read");
  X509 *certificate = certificate_from(der);
  if (certificate == nullptr) return refuse("the certificate is not one DER certificate");
  auto *usages = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr));
  bool code_signing = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i)) == NID_code_sign) code_signing = true;
  }
  sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
  if (code_signing) std::puts("code-signing");
  if (X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0) {
    std::puts("self-issued");
  }
  ASN1_TIME *epoch = ASN1_TIME_set(nullptr, 0);
  int days = 0;
  int seconds = 0;
  if (epoch != nullptr && ASN1_TIME_diff(&days, &seconds, epoch, X509_get0_notAfter(certificate)) != 0) {
    std::printf("not-after %lld\n", days * 86400LL + seconds);
  }
  ASN1_TIME_free(epoch);
  print_revocation_lists(certificate);
  X509_free(certificate);
  return 0;
}

std::uint32_t little_endian(const Bytes &bytes, std::size_t offset, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

// The PE layout's fields as the PE/COFF format places them: the header's
// offset at 0x3c, the optional header after the 24-byte signature and file
// header, its magic telling PE32 from PE32+, the certificate table the fifth
// data directory.
int pe_facts(const char *path) {
  Bytes exe;
  if (!read_file(path, &exe)) return refuse("the exe cannot be read");
  if (exe.size() < 0x40 || exe[0] != 'M' || exe[1] != 'Z') return refuse("not a PE file");
  const std::size_t header = little_endian(exe, 0x3c, 4);
  const std::size_t optional = header + 24;
  if (optional + 2 > exe.size() || std::memcmp(&exe[header], "PE\0\0", 4) != 0) return refuse("not a PE file");
  const std::uint32_t magic = little_endian(exe, optional, 2);
  if (magic != 0x10b && magic != 0x20b) return refuse("not a PE file");
  const std::size_t directories = optional + (magic == 0x10b ? 96 : 112);
  const std::size_t certificate_entry = directories + 4 * DATA_DIRECTORY_SIZE;
  if (certificate_entry + DATA_DIRECTORY_SIZE > exe.size() || little_endian(exe, directories - 4, 4) < 5) {
    return refuse("the PE file has no certificate table entry");
  }
  std::printf("%u %u %zu %zu\n", little_endian(exe, certificate_entry, 4), little_endian(exe, certificate_entry + 4, 4),
              exe.size(), optional + 64);
  return 0;
}

// The DigestInfo of an Authenticode SignedData's content
// (SpcIndirectDataContent: a SEQUENCE of the image's description, then the
// DigestInfo); nullptr when it is not such content.
X509_SIG *content_digest(PKCS7 *p7) {
  const PKCS7 *contents = p7->d.sign->contents;
  if (contents == nullptr || !has_oid(contents->type, INDIRECT_DATA_OID) || contents->d.other == nullptr ||
      contents->d.other->type != V_ASN1_SEQUENCE) {
    return nullptr;
  }
  const ASN1_STRING *sequence = contents->d.other->value.sequence;
  const unsigned char *cursor = ASN1_STRING_get0_data(sequence);
  const unsigned char *end = cursor + ASN1_STRING_length(sequence);
  long length = 0;
  int tag = 0;
  int object_class = 0;
  // Into the SEQUENCE, then over its first element.
  if ((ASN1_get_object(&cursor, &length, &tag, &object_class, end - cursor) & 0x80) != 0 || tag != V_ASN1_SEQUENCE) {
    return nullptr;
  }
  if ((ASN1_get_object(&cursor, &length, &tag, &object_class, end - cursor) & 0x80) != 0 || length > end - cursor) {
    return nullptr;
  }
  cursor += length;
  return d2i_X509_SIG(nullptr, &cursor, end - cursor);
}

struct Walk {
  X509 *given;
  const X509_SIG *unsigned_digest;
  std::string folder;
};

const char *signer_verdict(X509 *signer, X509 *given) {
  if (der_of(signer, i2d_X509) == der_of(given, i2d_X509)) return "given";
  return X509_NAME_cmp(X509_get_subject_name(signer), X509_get_subject_name(given)) == 0 ? "same-subject" : "other";
}

const char *digest_verdict(PKCS7 *p7, const X509_SIG *unsigned_digest) {
  X509_SIG *digest = content_digest(p7);
  if (digest == nullptr) return nullptr;
  const X509_ALGOR *algorithm = nullptr;
  const ASN1_OCTET_STRING *value = nullptr;
  X509_SIG_get0(digest, &algorithm, &value);
  const X509_ALGOR *unsigned_algorithm = nullptr;
  const ASN1_OCTET_STRING *unsigned_value = nullptr;
  X509_SIG_get0(unsigned_digest, &unsigned_algorithm, &unsigned_value);
  const char *verdict = "other-algorithm";
  if (OBJ_obj2nid(algorithm->algorithm) == NID_sha256) {
    verdict = ASN1_OCTET_STRING_cmp(value, unsigned_value) == 0 ? "over-in" : "not-over-in";
  }
  X509_SIG_free(digest);
  return verdict;
}

// The signatures nested in a signature's unauthenticated attributes, in
// their order, appended to nested; false when one is not a SignedData.
bool nested_signatures(PKCS7_SIGNER_INFO *signer_info, const ASN1_OBJECT *nested_oid, std::vector<PKCS7 *> *nested) {
  for (int at = X509at_get_attr_by_OBJ(signer_info->unauth_attr, nested_oid, -1); at >= 0;
       at = X509at_get_attr_by_OBJ(signer_info->unauth_attr, nested_oid, at)) {
    X509_ATTRIBUTE *attribute = X509at_get_attr(signer_info->unauth_attr, at);
    for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
      const ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attribute, i);
      PKCS7 *signature = value->type != V_ASN1_SEQUENCE ? nullptr
                                                        : signed_data_from(ASN1_STRING_get0_data(value->value.sequence),
                                                                           ASN1_STRING_length(value->value.sequence));
      if (signature == nullptr) return unreadable("a nested signature that is not a SignedData");
      nested->push_back(signature);
    }
  }
  return true;
}

// The OID of the first unauthenticated attribute that is neither a time
// stamp nor a nested signature, the only ones a signer puts there; empty
// when there is none. Any other would ship bytes that no signature covers.
std::string unknown_unauthenticated_attribute(PKCS7_SIGNER_INFO *signer_info) {
  for (int i = 0; i < X509at_get_attr_count(signer_info->unauth_attr); ++i) {
    const ASN1_OBJECT *type = X509_ATTRIBUTE_get0_object(X509at_get_attr(signer_info->unauth_attr, i));
    if (has_oid(type, NESTED_SIGNATURE_OID) || has_oid(type, RFC3161_TIME_STAMP_OID) ||
        OBJ_obj2nid(type) == NID_pkcs9_countersignature) {
      continue;
    }
    char text[80];
    return OBJ_obj2txt(text, sizeof text, type, 1) > 0 ? text : "?";
  }
  return "";
}

// Prints the line of signature NUMBER, writes its files and appends the
// signatures nested in it to nested. False, with a line on standard error,
// when it cannot be read as an Authenticode signature.
bool describe_signature(PKCS7 *p7, int number, int depth, const Walk &walk, std::vector<PKCS7 *> *nested) {
  STACK_OF(PKCS7_SIGNER_INFO) *signer_infos = PKCS7_get_signer_info(p7);
  if (sk_PKCS7_SIGNER_INFO_num(signer_infos) != 1) return unreadable("a signature without exactly one signer");
  PKCS7_SIGNER_INFO *signer_info = sk_PKCS7_SIGNER_INFO_value(signer_infos, 0);
  STACK_OF(X509) *signers = PKCS7_get0_signers(p7, nullptr, 0);
  X509 *signer = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  if (signer == nullptr) return unreadable("a signature that does not carry its signer's certificate");
  const char *digest = digest_verdict(p7, walk.unsigned_digest);
  if (digest == nullptr) return unreadable("a signature whose content is not an Authenticode digest");

  const std::string unknown = unknown_unauthenticated_attribute(signer_info);
  if (!unknown.empty()) {
    return unreadable(
        ("a signature that carries data no signature covers (an unauthenticated attribute, " + unknown + ")").c_str());
  }
  ASN1_OBJECT *nested_oid = OBJ_txt2obj(NESTED_SIGNATURE_OID, 1);
  ASN1_OBJECT *rfc3161_oid = OBJ_txt2obj(RFC3161_TIME_STAMP_OID, 1);
  const char *stamp = "none";
  if (X509at_get_attr_by_OBJ(signer_info->unauth_attr, rfc3161_oid, -1) >= 0) {
    stamp = "rfc3161";
  } else if (X509at_get_attr_by_NID(signer_info->unauth_attr, NID_pkcs9_countersignature, -1) >= 0) {
    stamp = "countersignature";
  }
  std::printf("%d %d %s %s %s\n", number, depth, signer_verdict(signer, walk.given), digest, stamp);

  const Bytes signer_der = der_of(signer, i2d_X509);
  // The signature alone: its nested signatures are unauthenticated
  // attributes, which its own signature does not cover.
  PKCS7 *alone = PKCS7_dup(p7);
  PKCS7_SIGNER_INFO *alone_info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(alone), 0);
  for (int at = X509at_get_attr_by_OBJ(alone_info->unauth_attr, nested_oid, -1); at >= 0;
       at = X509at_get_attr_by_OBJ(alone_info->unauth_attr, nested_oid, -1)) {
    X509_ATTRIBUTE_free(X509at_delete_attr(alone_info->unauth_attr, at));
  }
  const Bytes alone_der = der_of(alone, i2d_PKCS7);
  PKCS7_free(alone);
  const std::string name = std::to_string(number) + ".der";
  const bool whole = write_file(walk.folder + "/signer-" + name, signer_der) && !alone_der.empty() &&
                     write_file(walk.folder + "/signature-" + name, alone_der);
  const bool read =
      whole ? nested_signatures(signer_info, nested_oid, nested) : unreadable("cannot write into the folder");
  ASN1_OBJECT_free(nested_oid);
  ASN1_OBJECT_free(rfc3161_oid);
  return read;
}

// Every signature, the primary one first and each nested one where it is
// met, depth first; a list of those still to describe rather than
// recursion, so that a hostile nesting meets the bounds, not the stack.
bool walk_signatures(PKCS7 *primary, const Walk &walk) {
  std::vector<std::pair<PKCS7 *, int>> pending{{PKCS7_dup(primary), 0}};
  int count = 0;
  bool read = true;
  while (read && !pending.empty()) {
    const auto [signature, depth] = pending.back();
    pending.pop_back();
    std::vector<PKCS7 *> nested;
    if (signature == nullptr || count == SIGNATURES_MAX || depth > DEPTH_MAX) {
      read = unreadable("more signatures, or nested deeper, than any signer makes");
    } else {
      read = describe_signature(signature, count++, depth, walk, &nested);
    }
    PKCS7_free(signature);
    for (auto it = nested.rbegin(); it != nested.rend(); ++it)
      pending.emplace_back(*it, depth + 1);
  }
  for (const auto &left : pending)
    PKCS7_free(left.first);
  return read;
}

int signature_facts(const char *signature_path, const char *given_path, const char *content_path, const char *folder) {
  Bytes signature_der;
  Bytes given_der;
  Bytes content_der;
  if (!read_file(signature_path, &signature_der) || !read_file(given_path, &given_der) ||
      !read_file(content_path, &content_der)) {
    return refuse("an input cannot be read");
  }
  X509 *given = certificate_from(given_der);
  if (given == nullptr) return refuse("the certificate given is not one DER certificate");
  PKCS7 *content = signed_data_from(content_der.data(), static_cast<long>(content_der.size()));
  X509_SIG *unsigned_digest = content != nullptr ? content_digest(content) : nullptr;
  PKCS7_free(content);
  PKCS7 *signature = signed_data_from(signature_der.data(), static_cast<long>(signature_der.size()));
  int status = 0;
  if (unsigned_digest == nullptr) {
    status = refuse("the unsigned exe's content holds no Authenticode digest");
  } else if (signature == nullptr) {
    status = refuse("the signature is not one PKCS#7 SignedData");
  } else {
    status = walk_signatures(signature, Walk{given, unsigned_digest, folder}) ? 0 : 1;
  }
  PKCS7_free(signature);
  X509_SIG_free(unsigned_digest);
  X509_free(given);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "certificate") == 0) return certificate_facts(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "pe") == 0) return pe_facts(argv[2]);
  if (argc == 6 && std::strcmp(argv[1], "signatures") == 0) return signature_facts(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr, "usage: authenticode_facts certificate CERT.der | pe EXE | signatures SIGNATURE.der GIVEN.der "
                       "CONTENT.der FOLDER\n");
  return 2;
}
