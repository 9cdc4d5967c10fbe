/*
 * Implements the factory and the calculators declared in the header. Create turns a type number
 * into a heap-allocated calculator. MD5 and SHA-1 wrap an mbedtls context: the constructor starts
 * it, update feeds it, and finishWithBytes closes it once and caches the raw digest, so finish can
 * return the hex form afterwards. The two CRCs fold each byte through a 256-entry table into a
 * running value that the finish calls only format. That leaves the state unchanged, so a CRC can
 * be read and then fed more data.
 */
#include "rado/HashCalculator.h"

#include "rado/params.h"

namespace p2p::rado {

// Tables of the polynomials 0x1021 (MSB first) and 0xC96C5795D7870F42
// (ECMA-182 reflected).
const uint16_t crc16tab[256] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50a5, 0x60c6, 0x70e7, 0x8108, 0x9129, 0xa14a, 0xb16b,
    0xc18c, 0xd1ad, 0xe1ce, 0xf1ef, 0x1231, 0x0210, 0x3273, 0x2252, 0x52b5, 0x4294, 0x72f7, 0x62d6,
    0x9339, 0x8318, 0xb37b, 0xa35a, 0xd3bd, 0xc39c, 0xf3ff, 0xe3de, 0x2462, 0x3443, 0x0420, 0x1401,
    0x64e6, 0x74c7, 0x44a4, 0x5485, 0xa56a, 0xb54b, 0x8528, 0x9509, 0xe5ee, 0xf5cf, 0xc5ac, 0xd58d,
    0x3653, 0x2672, 0x1611, 0x0630, 0x76d7, 0x66f6, 0x5695, 0x46b4, 0xb75b, 0xa77a, 0x9719, 0x8738,
    0xf7df, 0xe7fe, 0xd79d, 0xc7bc, 0x48c4, 0x58e5, 0x6886, 0x78a7, 0x0840, 0x1861, 0x2802, 0x3823,
    0xc9cc, 0xd9ed, 0xe98e, 0xf9af, 0x8948, 0x9969, 0xa90a, 0xb92b, 0x5af5, 0x4ad4, 0x7ab7, 0x6a96,
    0x1a71, 0x0a50, 0x3a33, 0x2a12, 0xdbfd, 0xcbdc, 0xfbbf, 0xeb9e, 0x9b79, 0x8b58, 0xbb3b, 0xab1a,
    0x6ca6, 0x7c87, 0x4ce4, 0x5cc5, 0x2c22, 0x3c03, 0x0c60, 0x1c41, 0xedae, 0xfd8f, 0xcdec, 0xddcd,
    0xad2a, 0xbd0b, 0x8d68, 0x9d49, 0x7e97, 0x6eb6, 0x5ed5, 0x4ef4, 0x3e13, 0x2e32, 0x1e51, 0x0e70,
    0xff9f, 0xefbe, 0xdfdd, 0xcffc, 0xbf1b, 0xaf3a, 0x9f59, 0x8f78, 0x9188, 0x81a9, 0xb1ca, 0xa1eb,
    0xd10c, 0xc12d, 0xf14e, 0xe16f, 0x1080, 0x00a1, 0x30c2, 0x20e3, 0x5004, 0x4025, 0x7046, 0x6067,
    0x83b9, 0x9398, 0xa3fb, 0xb3da, 0xc33d, 0xd31c, 0xe37f, 0xf35e, 0x02b1, 0x1290, 0x22f3, 0x32d2,
    0x4235, 0x5214, 0x6277, 0x7256, 0xb5ea, 0xa5cb, 0x95a8, 0x8589, 0xf56e, 0xe54f, 0xd52c, 0xc50d,
    0x34e2, 0x24c3, 0x14a0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405, 0xa7db, 0xb7fa, 0x8799, 0x97b8,
    0xe75f, 0xf77e, 0xc71d, 0xd73c, 0x26d3, 0x36f2, 0x0691, 0x16b0, 0x6657, 0x7676, 0x4615, 0x5634,
    0xd94c, 0xc96d, 0xf90e, 0xe92f, 0x99c8, 0x89e9, 0xb98a, 0xa9ab, 0x5844, 0x4865, 0x7806, 0x6827,
    0x18c0, 0x08e1, 0x3882, 0x28a3, 0xcb7d, 0xdb5c, 0xeb3f, 0xfb1e, 0x8bf9, 0x9bd8, 0xabbb, 0xbb9a,
    0x4a75, 0x5a54, 0x6a37, 0x7a16, 0x0af1, 0x1ad0, 0x2ab3, 0x3a92, 0xfd2e, 0xed0f, 0xdd6c, 0xcd4d,
    0xbdaa, 0xad8b, 0x9de8, 0x8dc9, 0x7c26, 0x6c07, 0x5c64, 0x4c45, 0x3ca2, 0x2c83, 0x1ce0, 0x0cc1,
    0xef1f, 0xff3e, 0xcf5d, 0xdf7c, 0xaf9b, 0xbfba, 0x8fd9, 0x9ff8, 0x6e17, 0x7e36, 0x4e55, 0x5e74,
    0x2e93, 0x3eb2, 0x0ed1, 0x1ef0,
};

// Indexed by the low byte of the running value XORed with the input byte, with the value shifted
// right; the CRC-16 table is instead indexed from the top byte and shifted left.
const uint64_t crc64_ecma_tab[256] = {
    0x0000000000000000ULL, 0xb32e4cbe03a75f6fULL, 0xf4843657a840a05bULL, 0x47aa7ae9abe7ff34ULL,
    0x7bd0c384ff8f5e33ULL, 0xc8fe8f3afc28015cULL, 0x8f54f5d357cffe68ULL, 0x3c7ab96d5468a107ULL,
    0xf7a18709ff1ebc66ULL, 0x448fcbb7fcb9e309ULL, 0x0325b15e575e1c3dULL, 0xb00bfde054f94352ULL,
    0x8c71448d0091e255ULL, 0x3f5f08330336bd3aULL, 0x78f572daa8d1420eULL, 0xcbdb3e64ab761d61ULL,
    0x7d9ba13851336649ULL, 0xceb5ed8652943926ULL, 0x891f976ff973c612ULL, 0x3a31dbd1fad4997dULL,
    0x064b62bcaebc387aULL, 0xb5652e02ad1b6715ULL, 0xf2cf54eb06fc9821ULL, 0x41e11855055bc74eULL,
    0x8a3a2631ae2dda2fULL, 0x39146a8fad8a8540ULL, 0x7ebe1066066d7a74ULL, 0xcd905cd805ca251bULL,
    0xf1eae5b551a2841cULL, 0x42c4a90b5205db73ULL, 0x056ed3e2f9e22447ULL, 0xb6409f5cfa457b28ULL,
    0xfb374270a266cc92ULL, 0x48190ecea1c193fdULL, 0x0fb374270a266cc9ULL, 0xbc9d3899098133a6ULL,
    0x80e781f45de992a1ULL, 0x33c9cd4a5e4ecdceULL, 0x7463b7a3f5a932faULL, 0xc74dfb1df60e6d95ULL,
    0x0c96c5795d7870f4ULL, 0xbfb889c75edf2f9bULL, 0xf812f32ef538d0afULL, 0x4b3cbf90f69f8fc0ULL,
    0x774606fda2f72ec7ULL, 0xc4684a43a15071a8ULL, 0x83c230aa0ab78e9cULL, 0x30ec7c140910d1f3ULL,
    0x86ace348f355aadbULL, 0x3582aff6f0f2f5b4ULL, 0x7228d51f5b150a80ULL, 0xc10699a158b255efULL,
    0xfd7c20cc0cdaf4e8ULL, 0x4e526c720f7dab87ULL, 0x09f8169ba49a54b3ULL, 0xbad65a25a73d0bdcULL,
    0x710d64410c4b16bdULL, 0xc22328ff0fec49d2ULL, 0x85895216a40bb6e6ULL, 0x36a71ea8a7ace989ULL,
    0x0adda7c5f3c4488eULL, 0xb9f3eb7bf06317e1ULL, 0xfe5991925b84e8d5ULL, 0x4d77dd2c5823b7baULL,
    0x64b62bcaebc387a1ULL, 0xd7986774e864d8ceULL, 0x90321d9d438327faULL, 0x231c512340247895ULL,
    0x1f66e84e144cd992ULL, 0xac48a4f017eb86fdULL, 0xebe2de19bc0c79c9ULL, 0x58cc92a7bfab26a6ULL,
    0x9317acc314dd3bc7ULL, 0x2039e07d177a64a8ULL, 0x67939a94bc9d9b9cULL, 0xd4bdd62abf3ac4f3ULL,
    0xe8c76f47eb5265f4ULL, 0x5be923f9e8f53a9bULL, 0x1c4359104312c5afULL, 0xaf6d15ae40b59ac0ULL,
    0x192d8af2baf0e1e8ULL, 0xaa03c64cb957be87ULL, 0xeda9bca512b041b3ULL, 0x5e87f01b11171edcULL,
    0x62fd4976457fbfdbULL, 0xd1d305c846d8e0b4ULL, 0x96797f21ed3f1f80ULL, 0x2557339fee9840efULL,
    0xee8c0dfb45ee5d8eULL, 0x5da24145464902e1ULL, 0x1a083bacedaefdd5ULL, 0xa9267712ee09a2baULL,
    0x955cce7fba6103bdULL, 0x267282c1b9c65cd2ULL, 0x61d8f8281221a3e6ULL, 0xd2f6b4961186fc89ULL,
    0x9f8169ba49a54b33ULL, 0x2caf25044a02145cULL, 0x6b055fede1e5eb68ULL, 0xd82b1353e242b407ULL,
    0xe451aa3eb62a1500ULL, 0x577fe680b58d4a6fULL, 0x10d59c691e6ab55bULL, 0xa3fbd0d71dcdea34ULL,
    0x6820eeb3b6bbf755ULL, 0xdb0ea20db51ca83aULL, 0x9ca4d8e41efb570eULL, 0x2f8a945a1d5c0861ULL,
    0x13f02d374934a966ULL, 0xa0de61894a93f609ULL, 0xe7741b60e174093dULL, 0x545a57dee2d35652ULL,
    0xe21ac88218962d7aULL, 0x5134843c1b317215ULL, 0x169efed5b0d68d21ULL, 0xa5b0b26bb371d24eULL,
    0x99ca0b06e7197349ULL, 0x2ae447b8e4be2c26ULL, 0x6d4e3d514f59d312ULL, 0xde6071ef4cfe8c7dULL,
    0x15bb4f8be788911cULL, 0xa6950335e42fce73ULL, 0xe13f79dc4fc83147ULL, 0x521135624c6f6e28ULL,
    0x6e6b8c0f1807cf2fULL, 0xdd45c0b11ba09040ULL, 0x9aefba58b0476f74ULL, 0x29c1f6e6b3e0301bULL,
    0xc96c5795d7870f42ULL, 0x7a421b2bd420502dULL, 0x3de861c27fc7af19ULL, 0x8ec62d7c7c60f076ULL,
    0xb2bc941128085171ULL, 0x0192d8af2baf0e1eULL, 0x4638a2468048f12aULL, 0xf516eef883efae45ULL,
    0x3ecdd09c2899b324ULL, 0x8de39c222b3eec4bULL, 0xca49e6cb80d9137fULL, 0x7967aa75837e4c10ULL,
    0x451d1318d716ed17ULL, 0xf6335fa6d4b1b278ULL, 0xb199254f7f564d4cULL, 0x02b769f17cf11223ULL,
    0xb4f7f6ad86b4690bULL, 0x07d9ba1385133664ULL, 0x4073c0fa2ef4c950ULL, 0xf35d8c442d53963fULL,
    0xcf273529793b3738ULL, 0x7c0979977a9c6857ULL, 0x3ba3037ed17b9763ULL, 0x888d4fc0d2dcc80cULL,
    0x435671a479aad56dULL, 0xf0783d1a7a0d8a02ULL, 0xb7d247f3d1ea7536ULL, 0x04fc0b4dd24d2a59ULL,
    0x3886b22086258b5eULL, 0x8ba8fe9e8582d431ULL, 0xcc0284772e652b05ULL, 0x7f2cc8c92dc2746aULL,
    0x325b15e575e1c3d0ULL, 0x8175595b76469cbfULL, 0xc6df23b2dda1638bULL, 0x75f16f0cde063ce4ULL,
    0x498bd6618a6e9de3ULL, 0xfaa59adf89c9c28cULL, 0xbd0fe036222e3db8ULL, 0x0e21ac88218962d7ULL,
    0xc5fa92ec8aff7fb6ULL, 0x76d4de52895820d9ULL, 0x317ea4bb22bfdfedULL, 0x8250e80521188082ULL,
    0xbe2a516875702185ULL, 0x0d041dd676d77eeaULL, 0x4aae673fdd3081deULL, 0xf9802b81de97deb1ULL,
    0x4fc0b4dd24d2a599ULL, 0xfceef8632775faf6ULL, 0xbb44828a8c9205c2ULL, 0x086ace348f355aadULL,
    0x34107759db5dfbaaULL, 0x873e3be7d8faa4c5ULL, 0xc094410e731d5bf1ULL, 0x73ba0db070ba049eULL,
    0xb86133d4dbcc19ffULL, 0x0b4f7f6ad86b4690ULL, 0x4ce50583738cb9a4ULL, 0xffcb493d702be6cbULL,
    0xc3b1f050244347ccULL, 0x709fbcee27e418a3ULL, 0x3735c6078c03e797ULL, 0x841b8ab98fa4b8f8ULL,
    0xadda7c5f3c4488e3ULL, 0x1ef430e13fe3d78cULL, 0x595e4a08940428b8ULL, 0xea7006b697a377d7ULL,
    0xd60abfdbc3cbd6d0ULL, 0x6524f365c06c89bfULL, 0x228e898c6b8b768bULL, 0x91a0c532682c29e4ULL,
    0x5a7bfb56c35a3485ULL, 0xe955b7e8c0fd6beaULL, 0xaeffcd016b1a94deULL, 0x1dd181bf68bdcbb1ULL,
    0x21ab38d23cd56ab6ULL, 0x9285746c3f7235d9ULL, 0xd52f0e859495caedULL, 0x6601423b97329582ULL,
    0xd041dd676d77eeaaULL, 0x636f91d96ed0b1c5ULL, 0x24c5eb30c5374ef1ULL, 0x97eba78ec690119eULL,
    0xab911ee392f8b099ULL, 0x18bf525d915feff6ULL, 0x5f1528b43ab810c2ULL, 0xec3b640a391f4fadULL,
    0x27e05a6e926952ccULL, 0x94ce16d091ce0da3ULL, 0xd3646c393a29f297ULL, 0x604a2087398eadf8ULL,
    0x5c3099ea6de60cffULL, 0xef1ed5546e415390ULL, 0xa8b4afbdc5a6aca4ULL, 0x1b9ae303c601f3cbULL,
    0x56ed3e2f9e224471ULL, 0xe5c372919d851b1eULL, 0xa26908783662e42aULL, 0x114744c635c5bb45ULL,
    0x2d3dfdab61ad1a42ULL, 0x9e13b115620a452dULL, 0xd9b9cbfcc9edba19ULL, 0x6a978742ca4ae576ULL,
    0xa14cb926613cf817ULL, 0x1262f598629ba778ULL, 0x55c88f71c97c584cULL, 0xe6e6c3cfcadb0723ULL,
    0xda9c7aa29eb3a624ULL, 0x69b2361c9d14f94bULL, 0x2e184cf536f3067fULL, 0x9d36004b35545910ULL,
    0x2b769f17cf112238ULL, 0x9858d3a9ccb67d57ULL, 0xdff2a94067518263ULL, 0x6cdce5fe64f6dd0cULL,
    0x50a65c93309e7c0bULL, 0xe388102d33392364ULL, 0xa4226ac498dedc50ULL, 0x170c267a9b79833fULL,
    0xdcd7181e300f9e5eULL, 0x6ff954a033a8c131ULL, 0x28532e49984f3e05ULL, 0x9b7d62f79be8616aULL,
    0xa707db9acf80c06dULL, 0x14299724cc279f02ULL, 0x5383edcd67c06036ULL, 0xe0ada17364673f59ULL,
};

// The caller owns the result. Types 3 and 4 build the same class and differ only in the sampling
// flag. Any other number, including 0 or a negative one, yields nullptr, so the result must be
// checked before use, as peerDigestOfCached does.
HashCalculator* HashCalculator::Create(int type) {
  switch (type) {
    case kMd5:
      return new Md5Calculator;
    case kSha1:
      return new Sha1Calculator;
    case kCrc16:
      return new Crc16Calculator(false);
    case kCrc16Sampling:
      return new Crc16Calculator(true);
    case kCrc64Ecma:
      return new Crc64EcmaCalculator;
    default:
      return nullptr;
  }
}

// The context is both initialised and started here, so a new object accepts update at once with no
// separate start call.
Md5Calculator::Md5Calculator() {
  mbedtls_md5_init(&ctx_);
  mbedtls_md5_starts_ret(&ctx_);
}

// The context is freed whether or not either finish call ran.
Md5Calculator::~Md5Calculator() {
  mbedtls_md5_free(&ctx_);
}

// Once finished_ is set, more data is dropped without notice, so the digest already handed out
// stays the answer.
void Md5Calculator::update(const void* data, size_t len) {
  if (!data || len == 0 || finished_) return;
  mbedtls_md5_update_ret(&ctx_, static_cast<const unsigned char*>(data), len);
}

// The first call closes the mbedtls context and keeps the 16 raw bytes in result_. Later calls
// return that cached string, so finish and finishWithBytes can be called in either order, and
// repeatedly, with consistent results.
std::string Md5Calculator::finishWithBytes() {
  if (!finished_) {
    unsigned char out[16];
    mbedtls_md5_finish_ret(&ctx_, out);
    result_.assign(reinterpret_cast<const char*>(out), sizeof out);
    finished_ = true;
  }
  return result_;
}

// Formats the same cached bytes, so 16 raw bytes become 32 characters, and calling this first also
// ends the computation.
std::string Md5Calculator::finish() {
  return toHex(finishWithBytes());
}

// Same life cycle as Md5Calculator: the context is ready for update as soon as the object exists.
Sha1Calculator::Sha1Calculator() {
  mbedtls_sha1_init(&ctx_);
  mbedtls_sha1_starts_ret(&ctx_);
}

// Freed regardless of whether the digest was taken.
Sha1Calculator::~Sha1Calculator() {
  mbedtls_sha1_free(&ctx_);
}

// Data after the digest was taken is ignored, as for MD5.
void Sha1Calculator::update(const void* data, size_t len) {
  if (!data || len == 0 || finished_) return;
  mbedtls_sha1_update_ret(&ctx_, static_cast<const unsigned char*>(data), len);
}

// Closes the context on the first call only and caches the 20 raw bytes; later calls return the
// cache.
std::string Sha1Calculator::finishWithBytes() {
  if (!finished_) {
    unsigned char out[20];
    mbedtls_sha1_finish_ret(&ctx_, out);
    result_.assign(reinterpret_cast<const char*>(out), sizeof out);
    finished_ = true;
  }
  return result_;
}

// Hex of the cached 20 bytes, giving 40 characters.
std::string Sha1Calculator::finish() {
  return toHex(finishWithBytes());
}

// There is no finished flag here: updates after a finish call keep extending the running value.
void Crc16Calculator::update(const void* data, size_t len) {
  if (!data || len == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  auto step = [this](uint8_t b) {
    // MSB-first step: the top byte of crc_ XOR the input byte picks the table entry, and the cast
    // cuts the left-shifted value back to 16 bits. From crc_ 0 and input byte 0x01, the index is 1
    // and crc_ becomes 0x1021.
    crc_ = static_cast<uint16_t>((crc_ << 8) ^ crc16tab[((crc_ >> 8) ^ b) & 0xFF]);
  };
  if (!sampling_) {
    for (size_t i = 0; i < len; ++i) step(p[i]);
    return;
  }
  // offset_ is where, within this chunk, the next sampled byte lies, carried over from the
  // previous call. With offset_ 0 and len 300, bytes 0, 128 and 256 are folded in, the loop stops
  // at 384, and offset_ becomes 84. The next chunk's byte 84 is then stream position 384. A chunk
  // shorter than offset_ samples nothing and only lowers it: 84 with len 50 leaves 34.
  size_t at = static_cast<size_t>(offset_);
  for (; at < len; at += 128) step(p[at]);
  offset_ = static_cast<int32_t>(at - len);
}

// Two bytes, low byte first, taken straight from the running value with no final step, so crc_
// 0x1021 gives 0x21 then 0x10.
std::string Crc16Calculator::finishWithBytes() {
  std::string out(2, '\0');
  out[0] = static_cast<char>(crc_ & 0xFF);
  out[1] = static_cast<char>(crc_ >> 8);
  return out;
}

// Decimal text of the 16-bit value, so 0x1021 gives "4129".
std::string Crc16Calculator::finish() {
  return std::to_string(crc_);
}

// crc_ holds the finalised value. Inverting it on entry and exit restores the raw register, so
// chunked input matches one call: feeding "a" then "b" gives the same result as feeding "ab". The
// initial 0 inverts to the all-ones start, and with no data fed crc_ stays 0.
void Crc64EcmaCalculator::update(const void* data, size_t len) {
  if (!data || len == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t crc = ~crc_;
  // Reflected step: the low byte of the register XOR the input byte indexes the table, and the
  // register shifts right by one byte.
  for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ crc64_ecma_tab[(crc ^ p[i]) & 0xFF];
  crc_ = ~crc;
}

// Eight bytes, least significant first, read from the current value without changing it.
std::string Crc64EcmaCalculator::finishWithBytes() {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((crc_ >> (8 * i)) & 0xFF);
  return out;
}

// Unsigned decimal of the full 64-bit value, so up to 20 digits.
std::string Crc64EcmaCalculator::finish() {
  return std::to_string(crc_);
}

}  // namespace p2p::rado
