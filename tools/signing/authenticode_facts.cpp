// What tools/sign-exe.sh decides an Authenticode signature on: read as data
// by OpenSSL's parser, never from a report meant for people, so that no text
// a certificate, a time stamp or a file carries can change a verdict. It
// prints words of its own and numbers only, but for "name".
//
//   authenticode_facts certificate CERT.pem CERT.der
//     Writes the PEM file's first certificate to CERT.der and prints
//     "code-signing" when its extended key usage holds the code-signing OID
//     (1.3.6.1.5.5.7.3.3); "self-signed" when its issuer's name is its
//     subject's and its own key verifies it; "expired"; "not-after SECONDS",
//     the end of its validity in seconds since 1970; and "revocation-list
//     URI" for each URI of its CRL distribution points (characters outside
//     printable ASCII as '?').
//   authenticode_facts name CERT.der
//     The certificate's subject on one line: UTF-8 as UTF-8, control
//     characters, direction overrides and invalid UTF-8 escaped as \XX.
//   authenticode_facts pe EXE
//     "TABLE_OFFSET TABLE_SIZE FILE_SIZE CHECKSUM_OFFSET": where the
//     certificate table is (0 0 when there is none), how long the file is,
//     where its checksum field is.
//   authenticode_facts signatures SIGNATURE.der GIVEN.der CHAIN.pem CONTENT.der PROGRAM FOLDER
//     SIGNATURE.der is a file's Authenticode signature (PKCS#7 SignedData);
//     GIVEN.der the certificate it must be made by; CHAIN.pem the other
//     certificates it may carry; CONTENT.der what `osslsigncode extract-data
//     -h sha256` makes of the unsigned exe, which carries its digest; PROGRAM
//     the program name it must give. One line per signature, the primary one
//     first and then each nested one, at any depth, where it is met:
//       NUMBER DEPTH SIGNER DIGEST STAMP
//     SIGNER: given (its signer's certificate is GIVEN.der, byte for byte),
//     same-subject (another certificate with the same subject) or other;
//     DIGEST: over-in (its digest is the unsigned exe's) or not-over-in;
//     STAMP: rfc3161 or none. FOLDER gets signature-NUMBER.der, the signature
//     alone (without the signatures nested in it), and signer-NUMBER.der,
//     its signer's certificate. A signature is refused, with one line on
//     standard error, when any of its bytes is there for no check to see: a
//     digest other than SHA-256; a certificate other than GIVEN.der and
//     CHAIN.pem's; a revocation list; a program name other than PROGRAM, or
//     a URL; an unauthenticated attribute other than one RFC 3161 time stamp
//     and nested signatures; a time stamp that is not a SHA-256 time-stamp
//     token whose certificates are its signer's chain alone.
//
// Exit status 0 when the data could be read and is none of the above, 1
// with one line on standard error when not, 2 for a wrong command line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

constexpr char NESTED_SIGNATURE_OID[] = "1.3.6.1.4.1.311.2.4.1";
constexpr char RFC3161_TIME_STAMP_OID[] = "1.3.6.1.4.1.311.3.3.1";
constexpr char INDIRECT_DATA_OID[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char OPUS_INFO_OID[] = "1.3.6.1.4.1.311.2.1.12";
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

int refuse(const std::string &what) {
  std::fprintf(stderr, "authenticode_facts: %s\n", what.c_str());
  return 1;
}
bool unreadable(const std::string &what) { return refuse(what) == 0; }

// The DER encoding of an object, by OpenSSL's i2d function for its type.
template <typename T> Bytes der_of(const T *object, int (*i2d)(const T *, unsigned char **)) {
  unsigned char *data = nullptr;
  const int length = i2d(object, &data);
  Bytes bytes;
  if (length > 0) bytes.assign(data, data + length);
  OPENSSL_free(data);
  return bytes;
}

std::string sha256_hex(const Bytes &bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string hex;
  for (const unsigned char byte : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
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

// The DER bytes of every certificate in a PEM file.
bool certificates_in(const char *path, std::vector<Bytes> *certificates) {
  BIO *file = BIO_new_file(path, "r");
  if (file == nullptr) return false;
  X509 *certificate = nullptr;
  while ((certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) != nullptr) {
    certificates->push_back(der_of(certificate, i2d_X509));
    X509_free(certificate);
  }
  BIO_free(file);
  return true;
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

// An algorithm's name from OpenSSL's table, or its OID.
std::string algorithm_name(const ASN1_OBJECT *object) {
  const int nid = OBJ_obj2nid(object);
  if (nid != NID_undef) return OBJ_nid2sn(nid);
  char text[80];
  return OBJ_obj2txt(text, sizeof text, object, 1) > 0 ? text : "?";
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

int certificate_facts(const char *pem_path, const char *der_path) {
  std::vector<Bytes> certificates;
  if (!certificates_in(pem_path, &certificates) || certificates.empty() ||
      !write_file(der_path, certificates.front())) {
    return refuse("no PEM certificate read");
  }
  X509 *certificate = certificate_from(certificates.front());
  if (certificate == nullptr) return refuse("the certificate is not one DER certificate");
  auto *usages = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr));
  bool code_signing = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i)) == NID_code_sign) code_signing = true;
  }
  sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
  if (code_signing) std::puts("code-signing");
  if (X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0 &&
      X509_verify(certificate, X509_get0_pubkey(certificate)) == 1) {
    std::puts("self-signed");
  }
  if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) std::puts("expired");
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

// The length of the UTF-8 sequence that LEAD starts; 0 when it starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  return (lead & 0xf8) == 0xf0 ? 4 : 0;
}

// The code point of the LENGTH bytes at AT; false when they are not UTF-8
// (cut short, overlong, a surrogate, beyond Unicode).
bool code_point(const std::string &text, std::size_t at, std::size_t length, std::uint32_t *code) {
  static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (length == 0 || at + length > text.size()) return false;
  *code = static_cast<unsigned char>(text[at]) & (length == 1 ? 0x7fU : 0x7fU >> length);
  for (std::size_t j = 1; j < length; ++j) {
    const auto next = static_cast<unsigned char>(text[at + j]);
    if ((next & 0xc0) != 0x80) return false;
    *code = *code << 6 | (next & 0x3fU);
  }
  return *code >= least[length] && *code <= 0x10ffff && (*code < 0xd800 || *code > 0xdfff);
}

// Control characters (C0, DEL, C1), line separators and direction marks
// and overrides, which would break the line or reorder what it shows.
bool hidden_effect(std::uint32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x200e || code == 0x200f ||
         (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

// Text as it may reach a terminal: valid UTF-8 as it is, but characters of
// hidden effect and bytes that are not UTF-8, each byte as \XX.
std::string printable(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = sequence_length(static_cast<unsigned char>(text[i]));
    std::uint32_t code = 0;
    const bool valid = code_point(text, i, length, &code);
    if (!valid) length = 1;
    if (valid && !hidden_effect(code)) {
      out.append(text, i, length);
    } else {
      for (std::size_t j = i; j < i + length; ++j) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "\\%02X", static_cast<unsigned char>(text[j]));
        out += escaped;
      }
    }
    i += length;
  }
  return out;
}

// The subject as OpenSSL's one-line form writes it, its strings in UTF-8
// (where a string is not valid in its own type, with every byte above
// ASCII escaped), then made printable.
int name_facts(const char *path) {
  Bytes der;
  X509 *certificate = read_file(path, &der) ? certificate_from(der) : nullptr;
  if (certificate == nullptr) return refuse("the certificate is not one DER certificate");
  BIO *text = BIO_new(BIO_s_mem());
  const X509_NAME *subject = X509_get_subject_name(certificate);
  if (text == nullptr ||
      (X509_NAME_print_ex(text, subject, 0, (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT) <
           0 &&
       (BIO_reset(text) != 1 || X509_NAME_print_ex(text, subject, 0, XN_FLAG_ONELINE) < 0))) {
    BIO_free(text);
    X509_free(certificate);
    return refuse("the certificate's subject cannot be written");
  }
  char *data = nullptr;
  const long length = BIO_get_mem_data(text, &data);
  std::printf("%s\n", printable(std::string(data, static_cast<std::size_t>(length))).c_str());
  BIO_free(text);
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
  std::vector<Bytes> allowed; // the given certificate's DER and CHAIN.pem's
  const X509_SIG *unsigned_digest;
  std::string program;
  std::string folder;
};

const char *signer_verdict(X509 *signer, X509 *given) {
  if (der_of(signer, i2d_X509) == der_of(given, i2d_X509)) return "given";
  return X509_NAME_cmp(X509_get_subject_name(signer), X509_get_subject_name(given)) == 0 ? "same-subject" : "other";
}

// The first digest algorithm of the SignedData, its signer or its content
// that is not SHA-256, by name; empty when all are.
std::string weak_digest(PKCS7 *p7, const PKCS7_SIGNER_INFO *signer_info, const X509_ALGOR *content_algorithm) {
  std::vector<const ASN1_OBJECT *> algorithms{signer_info->digest_alg->algorithm, content_algorithm->algorithm};
  for (int i = 0; i < sk_X509_ALGOR_num(p7->d.sign->md_algs); ++i)
    algorithms.push_back(sk_X509_ALGOR_value(p7->d.sign->md_algs, i)->algorithm);
  for (const ASN1_OBJECT *algorithm : algorithms) {
    if (OBJ_obj2nid(algorithm) != NID_sha256) return algorithm_name(algorithm);
  }
  return "";
}

// The certificates of a SignedData, each one the signer's or one that
// issued the one before (or a copy of one): a time stamp's chain, and
// nothing else.
bool signer_chain_alone(PKCS7 *p7, X509 *signer) {
  const STACK_OF(X509) *bag = p7->d.sign->cert;
  std::vector<const X509 *> chain;
  for (X509 *at = signer; at != nullptr && chain.size() <= static_cast<std::size_t>(sk_X509_num(bag));) {
    chain.push_back(at);
    X509 *issuer = nullptr;
    for (int i = 0; i < sk_X509_num(bag) && X509_check_issued(at, at) != X509_V_OK; ++i) {
      X509 *candidate = sk_X509_value(bag, i);
      if (std::find(chain.begin(), chain.end(), candidate) == chain.end() &&
          X509_check_issued(candidate, at) == X509_V_OK && X509_verify(at, X509_get0_pubkey(candidate)) == 1) {
        issuer = candidate;
      }
    }
    at = issuer;
  }
  for (int i = 0; i < sk_X509_num(bag); ++i) {
    const X509 *certificate = sk_X509_value(bag, i);
    if (std::none_of(chain.begin(), chain.end(), [&](const X509 *link) { return X509_cmp(link, certificate) == 0; })) {
      return false;
    }
  }
  return true;
}

// Why an RFC 3161 time stamp attribute's value is not a time-stamp token
// over SHA-256 carrying its signer's chain alone; empty when it is.
std::string stamp_fault(const ASN1_TYPE *value) {
  PKCS7 *token = value->type != V_ASN1_SEQUENCE ? nullptr
                                                : signed_data_from(ASN1_STRING_get0_data(value->value.sequence),
                                                                   ASN1_STRING_length(value->value.sequence));
  TS_TST_INFO *info = token != nullptr ? PKCS7_to_TS_TST_INFO(token) : nullptr;
  STACK_OF(X509) *signers = info != nullptr ? PKCS7_get0_signers(token, nullptr, 0) : nullptr;
  std::string fault;
  if (info == nullptr || sk_X509_num(signers) != 1 || sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(token)) != 1) {
    fault = "a time stamp that is not one RFC 3161 time-stamp token carrying its signer's certificate";
  } else {
    const PKCS7_SIGNER_INFO *signer_info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token), 0);
    const X509_ALGOR *imprint = TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info));
    const std::string weak = weak_digest(token, signer_info, imprint);
    if (!weak.empty()) {
      fault = "a time stamp made with " + weak + ", not SHA-256";
    } else if (sk_X509_CRL_num(token->d.sign->crl) > 0 || X509at_get_attr_count(signer_info->unauth_attr) > 0 ||
               !signer_chain_alone(token, sk_X509_value(signers, 0))) {
      fault = "a time stamp that carries data no signature covers (a revocation list, an unauthenticated attribute, "
              "or a certificate not on its signer's chain)";
    }
  }
  sk_X509_free(signers);
  TS_TST_INFO_free(info);
  PKCS7_free(token);
  return fault;
}

// The program name and URL (SpcSpOpusInfo) as osslsigncode writes a name
// and no URL, or with the name as a BMPString as other signers do.
bool opus_info_is(const PKCS7_SIGNER_INFO *signer_info, const std::string &program) {
  ASN1_OBJECT *oid = OBJ_txt2obj(OPUS_INFO_OID, 1);
  const int at = X509at_get_attr_by_OBJ(signer_info->auth_attr, oid, -1);
  const bool once = at >= 0 && X509at_get_attr_by_OBJ(signer_info->auth_attr, oid, at) < 0;
  ASN1_OBJECT_free(oid);
  X509_ATTRIBUTE *attribute = once ? X509at_get_attr(signer_info->auth_attr, at) : nullptr;
  if (attribute == nullptr || X509_ATTRIBUTE_count(attribute) != 1) return false;
  const ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attribute, 0);
  if (value->type != V_ASN1_SEQUENCE) return false;
  const Bytes der(ASN1_STRING_get0_data(value->value.sequence),
                  ASN1_STRING_get0_data(value->value.sequence) + ASN1_STRING_length(value->value.sequence));
  const auto size = static_cast<unsigned char>(program.size());
  Bytes ascii{0x30, static_cast<unsigned char>(size + 4), 0xa0, static_cast<unsigned char>(size + 2), 0x81, size};
  ascii.insert(ascii.end(), program.begin(), program.end());
  Bytes bmp{0x30, static_cast<unsigned char>(2 * size + 4), 0xa0, static_cast<unsigned char>(2 * size + 2),
            0x80, static_cast<unsigned char>(2 * size)};
  for (const char c : program)
    bmp.insert(bmp.end(), {0, static_cast<unsigned char>(c)});
  return der == ascii || der == bmp;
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

// Why the unauthenticated attributes are not what a signer puts there (one
// RFC 3161 time stamp, nested signatures): any other would ship bytes that
// no check sees; the legacy countersignature's certificates would sit
// among the signer's. Empty when they are.
std::string unauthenticated_fault(PKCS7_SIGNER_INFO *signer_info, const char **stamp) {
  *stamp = "none";
  for (int i = 0; i < X509at_get_attr_count(signer_info->unauth_attr); ++i) {
    X509_ATTRIBUTE *attribute = X509at_get_attr(signer_info->unauth_attr, i);
    const ASN1_OBJECT *type = X509_ATTRIBUTE_get0_object(attribute);
    if (has_oid(type, NESTED_SIGNATURE_OID)) continue;
    if (OBJ_obj2nid(type) == NID_pkcs9_countersignature) {
      return "a countersignature (1.2.840.113549.1.9.6), a time stamp of the legacy kind: only RFC 3161 time stamps "
             "are taken";
    }
    if (!has_oid(type, RFC3161_TIME_STAMP_OID)) {
      char text[80];
      return std::string("data no signature covers (an unauthenticated attribute, ") +
             (OBJ_obj2txt(text, sizeof text, type, 1) > 0 ? text : "?") + ")";
    }
    if (std::strcmp(*stamp, "none") != 0 || X509_ATTRIBUTE_count(attribute) != 1) return "more than one time stamp";
    std::string fault = stamp_fault(X509_ATTRIBUTE_get0_type(attribute, 0));
    if (!fault.empty()) return fault;
    *stamp = "rfc3161";
  }
  return "";
}

// Prints the line of signature NUMBER, writes its files and appends the
// signatures nested in it to nested. False, with a line on standard error,
// when it is refused.
bool describe_signature(PKCS7 *p7, int number, int depth, const Walk &walk, std::vector<PKCS7 *> *nested) {
  const std::string which =
      number == 0 ? "the primary signature"
                  : "signature " + std::to_string(number) + " (nested, at depth " + std::to_string(depth) + ")";
  STACK_OF(PKCS7_SIGNER_INFO) *signer_infos = PKCS7_get_signer_info(p7);
  if (sk_PKCS7_SIGNER_INFO_num(signer_infos) != 1) return unreadable(which + " has not exactly one signer");
  PKCS7_SIGNER_INFO *signer_info = sk_PKCS7_SIGNER_INFO_value(signer_infos, 0);
  STACK_OF(X509) *signers = PKCS7_get0_signers(p7, nullptr, 0);
  X509 *signer = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  if (signer == nullptr) return unreadable(which + " does not carry its signer's certificate");
  X509_SIG *digest = content_digest(p7);
  if (digest == nullptr) return unreadable(which + "'s content is not an Authenticode digest");
  const X509_ALGOR *algorithm = nullptr;
  const ASN1_OCTET_STRING *value = nullptr;
  X509_SIG_get0(digest, &algorithm, &value);
  const X509_ALGOR *unsigned_algorithm = nullptr;
  const ASN1_OCTET_STRING *unsigned_value = nullptr;
  X509_SIG_get0(walk.unsigned_digest, &unsigned_algorithm, &unsigned_value);
  const bool over_in = ASN1_OCTET_STRING_cmp(value, unsigned_value) == 0;
  const std::string weak = weak_digest(p7, signer_info, algorithm);
  X509_SIG_free(digest);
  if (!weak.empty()) return unreadable(which + " is made with " + weak + ", not SHA-256");

  // The signer's own certificate is judged on the line printed.
  for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) {
    const Bytes der = der_of(sk_X509_value(p7->d.sign->cert, i), i2d_X509);
    if (sk_X509_value(p7->d.sign->cert, i) != signer &&
        std::find(walk.allowed.begin(), walk.allowed.end(), der) == walk.allowed.end()) {
      return unreadable(which +
                        " carries a certificate that is neither the given one nor of its chain, SHA-256 "
                        "fingerprint " +
                        sha256_hex(der));
    }
  }
  if (sk_X509_CRL_num(p7->d.sign->crl) > 0) {
    return unreadable(which + " carries a revocation list (CRL), which no signature covers");
  }
  if (!opus_info_is(signer_info, walk.program)) {
    return unreadable(which + " names another program, or a URL (its SpcSpOpusInfo): the program name must be \"" +
                      walk.program + "\", and no URL");
  }
  const char *stamp = nullptr;
  const std::string fault = unauthenticated_fault(signer_info, &stamp);
  if (!fault.empty()) return unreadable(which + " carries " + fault);
  std::printf("%d %d %s %s %s\n", number, depth, signer_verdict(signer, walk.given),
              over_in ? "over-in" : "not-over-in", stamp);

  const Bytes signer_der = der_of(signer, i2d_X509);
  // The signature alone: its nested signatures are unauthenticated
  // attributes, which its own signature does not cover.
  ASN1_OBJECT *nested_oid = OBJ_txt2obj(NESTED_SIGNATURE_OID, 1);
  PKCS7 *alone = PKCS7_dup(p7);
  PKCS7_SIGNER_INFO *alone_info =
      alone != nullptr ? sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(alone), 0) : nullptr;
  for (int at = alone_info != nullptr ? X509at_get_attr_by_OBJ(alone_info->unauth_attr, nested_oid, -1) : -1; at >= 0;
       at = X509at_get_attr_by_OBJ(alone_info->unauth_attr, nested_oid, -1)) {
    X509_ATTRIBUTE_free(X509at_delete_attr(alone_info->unauth_attr, at));
  }
  const Bytes alone_der = alone_info != nullptr ? der_of(alone, i2d_PKCS7) : Bytes();
  PKCS7_free(alone);
  const std::string name = std::to_string(number) + ".der";
  const bool whole = write_file(walk.folder + "/signer-" + name, signer_der) && !alone_der.empty() &&
                     write_file(walk.folder + "/signature-" + name, alone_der);
  const bool read =
      whole ? nested_signatures(signer_info, nested_oid, nested) : unreadable("cannot write into the folder");
  ASN1_OBJECT_free(nested_oid);
  return read;
}

// Every signature, the primary one first and each nested one where it is
// met, depth first; a list of those still to describe rather than
// recursion, so that a hostile nesting meets the bounds, not the stack.
bool walk_signatures(PKCS7 *primary, const Walk &walk) {
  std::vector<std::pair<PKCS7 *, int>> pending;
  std::vector<PKCS7 *> nested;
  bool read = describe_signature(primary, 0, 0, walk, &nested);
  int count = 1;
  for (auto it = nested.rbegin(); it != nested.rend(); ++it)
    pending.emplace_back(*it, 1);
  while (read && !pending.empty()) {
    const auto [signature, depth] = pending.back();
    pending.pop_back();
    nested.clear();
    if (count == SIGNATURES_MAX || depth > DEPTH_MAX) {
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

int signature_facts(char **argv) {
  Bytes signature_der;
  Bytes given_der;
  Bytes content_der;
  Walk walk{nullptr, {}, nullptr, argv[4], argv[5]};
  if (!read_file(argv[0], &signature_der) || !read_file(argv[1], &given_der) ||
      !certificates_in(argv[2], &walk.allowed) || !read_file(argv[3], &content_der)) {
    return refuse("an input cannot be read");
  }
  if (walk.program.empty() || walk.program.size() > 60) return refuse("a program name of 1 to 60 characters");
  walk.given = certificate_from(given_der);
  if (walk.given == nullptr) return refuse("the certificate given is not one DER certificate");
  walk.allowed.push_back(given_der);
  PKCS7 *content = signed_data_from(content_der.data(), static_cast<long>(content_der.size()));
  X509_SIG *unsigned_digest = content != nullptr ? content_digest(content) : nullptr;
  walk.unsigned_digest = unsigned_digest;
  PKCS7_free(content);
  PKCS7 *signature = signed_data_from(signature_der.data(), static_cast<long>(signature_der.size()));
  int status = 0;
  if (unsigned_digest == nullptr) {
    status = refuse("the unsigned exe's content holds no Authenticode digest");
  } else if (signature == nullptr) {
    status = refuse("the signature is not one PKCS#7 SignedData");
  } else {
    status = walk_signatures(signature, walk) ? 0 : 1;
  }
  PKCS7_free(signature);
  X509_SIG_free(unsigned_digest);
  X509_free(walk.given);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "certificate") == 0) return certificate_facts(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "name") == 0) return name_facts(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "pe") == 0) return pe_facts(argv[2]);
  if (argc == 8 && std::strcmp(argv[1], "signatures") == 0) return signature_facts(argv + 2);
  std::fprintf(stderr, "usage: authenticode_facts certificate CERT.pem CERT.der | name CERT.der | pe EXE | signatures "
                       "SIGNATURE.der GIVEN.der CHAIN.pem CONTENT.der PROGRAM FOLDER\n");
  return 2;
}
