// AES-128 (ECB, zero padding) over bytes and in its hex text form, and MD5:
// the cipher and digest of the authentication token.
#include "foundation/crypto.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <array>

#include <openssl/evp.h>

namespace velk {

// Translated once at start-up, as every other constant text of the library.
const QString Crypto::Err_Empty_InData =
    QCoreApplication::translate("velk::Crypto", "Нет входящих данных.");
const QString Crypto::Err_Length_InData =
    QCoreApplication::translate("velk::Crypto", "Неверная длина входящих данных.");
const QString Crypto::Err_Empty_Key =
    QCoreApplication::translate("velk::Crypto", "Не указан ключ шифрования.");
const QString Crypto::Err_Cipher =
    QCoreApplication::translate("velk::Crypto", "Ошибка библиотеки шифрования.");

namespace {

// ---------------------------------------------------------------- AES-128

constexpr int AesBlock = 16;

// AES-128 in ECB mode over whole blocks through libcrypto (constant-time where
// the processor allows); `len` is a multiple of the block size.
bool aes128Ecb(bool encrypt, const uchar *key, const uchar *in, int len, uchar *out)
{
    // Every exit below this point goes through EVP_CIPHER_CTX_free, so the context is released on
    // success and on each failed step alike.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    int written = 0;
    int tail = 0;
    // With padding off, EVP_CipherFinal_ex writes nothing and fails if len is not a whole number
    // of blocks. The written + tail == len check makes the call report success only when every
    // input byte produced one output byte.
    const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1
                    && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1
                    && EVP_CipherUpdate(ctx, out, &written, in, len) == 1
                    && EVP_CipherFinal_ex(ctx, out + written, &tail) == 1 && written + tail == len;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The MD5 digest is always 16 bytes, which is exactly the AES-128 key length, so any key text maps
// to a usable key. The text forms, the byte forms and runCipher all reach the cipher through this
// function.
QByteArray cipherKey(const QString &keyText)
{
    return QCryptographicHash::hash(keyText.toUtf8(), QCryptographicHash::Md5);
}

const uchar *bytes(const QByteArray &a)
{
    return reinterpret_cast<const uchar *>(a.constData());
}

// ---------------------------------------------------------------- CRC

constexpr std::array<quint8, 256> makeTable8(quint8 poly)
{
    // Table entries are built MSB-first: each byte is shifted left eight times, and the polynomial
    // is XORed in whenever the top bit falls out. The arrays are constexpr, so they are filled at
    // compile time.
    std::array<quint8, 256> t{};
    for (int i = 0; i < 256; ++i) {
        quint8 c = quint8(i);
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80) ? quint8((c << 1) ^ poly) : quint8(c << 1);
        t[size_t(i)] = c;
    }
    return t;
}

constexpr std::array<quint16, 256> makeTable16(quint16 poly)
{
    std::array<quint16, 256> t{};
    for (int i = 0; i < 256; ++i) {
        // The index goes into the high byte of the 16-bit register, so the top-bit test at 0x8000
        // processes the byte MSB-first, the same as the 8-bit table.
        quint16 c = quint16(i << 8);
        for (int b = 0; b < 8; ++b)
            c = (c & 0x8000) ? quint16((c << 1) ^ poly) : quint16(c << 1);
        t[size_t(i)] = c;
    }
    return t;
}

template <typename T>
constexpr std::array<T, 256> makeReflectedTable(T poly)
{
    std::array<T, 256> t{};
    for (int i = 0; i < 256; ++i) {
        // This is the LSB-first (reflected) form: bits leave at the bottom and the reflected
        // polynomial is XORed in. One template serves both the 16-bit and the 32-bit table.
        T c = T(i);
        for (int b = 0; b < 8; ++b)
            c = (c & 1) ? T((c >> 1) ^ poly) : T(c >> 1);
        t[size_t(i)] = c;
    }
    return t;
}

constexpr std::array<quint8, 256> Crc8Table = makeTable8(0x31);
constexpr std::array<quint16, 256> Crc16CcittTable = makeTable16(0x1021);
constexpr std::array<quint16, 256> Crc16Table = makeReflectedTable<quint16>(0xA001);
constexpr std::array<quint32, 256> Crc32Table = makeReflectedTable<quint32>(0xEDB88320u);

// Byte range of any of the three input forms; bad pointer forms count as empty.
struct Bytes
{
    const uchar *p;
    int n;
    // A null pointer or a length of zero or less gives n = 0. The CRC loops then never read p, and
    // each function returns its initial value, with the final XOR applied where one exists.
    Bytes(const uchar *data, int len) : p(data), n((data && len > 0) ? len : 0) {}
    // These converting constructors let the CRC helpers take a QByteArray or a QVector<uchar>
    // directly, as the public overloads below rely on.
    Bytes(const QByteArray &a) : Bytes(bytes(a), a.size()) {}
    Bytes(const QVector<uchar> &v) : Bytes(v.constData(), v.size()) {}
};

quint8 crc8DallasOf(Bytes d)
{
    // This is bitwise, LSB-first, with initial value 0 and no final XOR. Empty input gives 0.
    quint8 crc = 0;
    for (int i = 0; i < d.n; ++i) {
        uchar b = d.p[i];
        for (int k = 0; k < 8; ++k) {
            crc = ((crc ^ b) & 1) ? quint8((crc >> 1) ^ 0x8C) : quint8(crc >> 1);
            b >>= 1;
        }
    }
    return crc;
}

quint8 crc8Of(Bytes d)
{
    // With initial value 0xFF and no final XOR, empty input gives 0xFF. The table index is the
    // register XOR the data byte, because the register is eight bits wide.
    quint8 crc = 0xFF;
    for (int i = 0; i < d.n; ++i)
        crc = Crc8Table[quint8(crc ^ d.p[i])];
    return crc;
}

quint16 crc16CcittOf(Bytes d)
{
    quint16 crc = 0xFFFF;
    for (int i = 0; i < d.n; ++i)
        crc = quint16((crc << 8) ^ Crc16CcittTable[((crc >> 8) ^ d.p[i]) & 0xFF]);
    return crc;
}

// The initial value is passed in, so the crc16 and crc16_Arc overloads can share this loop while
// differing only in it (0x0000 or 0xFFFF). No final XOR is applied.
quint16 crc16ReflectedOf(Bytes d, quint16 init)
{
    quint16 crc = init;
    for (int i = 0; i < d.n; ++i)
        crc = quint16((crc >> 8) ^ Crc16Table[(crc ^ d.p[i]) & 0xFF]);
    return crc;
}

quint16 crc16WmbusOf(Bytes d)
{
    quint16 crc = 0;
    for (int i = 0; i < d.n; ++i) {
        // Each byte enters the high half of the register before eight MSB-first shifts. The result
        // is inverted at the end, so empty input gives 0xFFFF.
        crc ^= quint16(d.p[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x3D65) : quint16(crc << 1);
    }
    return quint16(~crc);
}

quint32 crc32Of(Bytes d)
{
    quint32 crc = 0xFFFFFFFFu;
    for (int i = 0; i < d.n; ++i)
        crc = (crc >> 8) ^ Crc32Table[(crc ^ d.p[i]) & 0xFF];
    // Both the initial value and the final XOR are all ones, so empty input gives 0.
    return crc ^ 0xFFFFFFFFu;
}

} // namespace

// ---------------------------------------------------------------- object

Crypto::Crypto(CryptoAlg algorithm) : alg(algorithm) {}

Crypto::~Crypto() = default;

bool Crypto::aes128EncryptBlock(const uchar key[16], const uchar in[16], uchar out[16])
{
    // Exactly one 16-byte block is passed, so aes128Ecb's whole-block condition always holds here.
    return aes128Ecb(true, key, in, AesBlock, out);
}

bool Crypto::aes128DecryptBlock(const uchar key[16], const uchar in[16], uchar out[16])
{
    return aes128Ecb(false, key, in, AesBlock, out);
}

bool Crypto::runCipher(bool encrypt, const QByteArray &blocks, const QString &key, QByteArray &out)
{
    // The result buffer has the input's size because ECB without padding maps each block to one
    // block. It is assigned to out only after the cipher succeeds, so out is left untouched on
    // failure.
    const QByteArray k = cipherKey(key);
    QByteArray result(blocks.size(), '\0');
    // An algorithm other than CryptoAES128 is reported with the same Err_Cipher text as a failure
    // inside the library.
    if (alg != CryptoAES128
        || !aes128Ecb(encrypt, bytes(k), bytes(blocks), blocks.size(), reinterpret_cast<uchar *>(result.data()))) {
        lastError = Err_Cipher;
        return false;
    }
    out = result;
    return true;
}

bool Crypto::encryptData(const QByteArray &in, const QString &key, QByteArray &out)
{
    // lastError is cleared first, so after a successful call it is empty.
    lastError.clear();
    if (in.isEmpty()) {
        lastError = Err_Empty_InData;
        return false;
    }
    if (key.isEmpty()) {
        lastError = Err_Empty_Key;
        return false;
    }
    QByteArray padded = in;
    // Zero bytes pad the input to the next multiple of 16. For example, 20 bytes have remainder 4,
    // so 12 zeros are added to make 32. A 32-byte input is not padded at all.
    if (padded.size() % AesBlock)
        padded.append(AesBlock - padded.size() % AesBlock, '\0');
    return runCipher(true, padded, key, out);
}

bool Crypto::decryptData(const QByteArray &in, const QString &key, QByteArray &out)
{
    lastError.clear();
    // Ciphertext must be a non-empty whole number of blocks. For example, 30 bytes is rejected
    // here before the key is examined.
    if (in.isEmpty() || in.size() % AesBlock) {
        lastError = Err_Length_InData;
        return false;
    }
    if (key.isEmpty()) {
        lastError = Err_Empty_Key;
        return false;
    }
    return runCipher(false, in, key, out);
}

bool Crypto::encryptData(const QString &in, const QString &key, QString &out)
{
    QByteArray enc;
    if (!encryptData(in.toUtf8(), key, enc))
        return false;
    // The ciphertext is written as lower-case hex, two characters per byte. A 5-character text
    // therefore becomes one padded block, which is 32 hex characters.
    out = QString::fromLatin1(enc.toHex());
    return true;
}

bool Crypto::decryptData(const QString &in, const QString &key, QString &out)
{
    // Lenient: characters that are not hex digits are skipped.
    const QByteArray raw = QByteArray::fromHex(hexDigits(in).toLatin1());
    QByteArray dec;
    if (!decryptData(raw, key, dec))
        return false;
    // Cutting at the first zero byte removes the zero padding. It also drops anything after a zero
    // byte inside the plaintext itself. trimmed() then removes surrounding whitespace.
    const int nul = dec.indexOf('\0');
    out = QString::fromUtf8(dec.constData(), nul < 0 ? dec.size() : nul).trimmed();
    return true;
}

QString Crypto::hexDigits(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // The test compares code units against ASCII ranges, so only ASCII 0-9, a-f and A-F are
        // kept. For example, "ab:CD 1" becomes "abCD1".
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))
            out += c;
    }
    return out;
}

QString Crypto::md5(const QString &text)
{
    // The 16-byte digest becomes 32 lower-case hex characters.
    return QString::fromLatin1(md5Bytes(text).toHex());
}

QByteArray Crypto::md5Bytes(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5);
}

// ---------------------------------------------------------------- CRC family

quint8 Crypto::crc8_Dallas(const QByteArray &data) { return crc8DallasOf(data); }
quint8 Crypto::crc8_Dallas(const QVector<uchar> &data) { return crc8DallasOf(data); }
quint8 Crypto::crc8_Dallas(const uchar *data, int len) { return crc8DallasOf(Bytes(data, len)); }

quint8 Crypto::crc8(const QByteArray &data) { return crc8Of(data); }
quint8 Crypto::crc8(const QVector<uchar> &data) { return crc8Of(data); }
quint8 Crypto::crc8(const uchar *data, int len) { return crc8Of(Bytes(data, len)); }

quint16 Crypto::crc16_Ccitt(const QByteArray &data) { return crc16CcittOf(data); }
quint16 Crypto::crc16_Ccitt(const QVector<uchar> &data) { return crc16CcittOf(data); }
quint16 Crypto::crc16_Ccitt(const uchar *data, int len) { return crc16CcittOf(Bytes(data, len)); }

quint16 Crypto::crc16(const QByteArray &data) { return crc16ReflectedOf(data, 0x0000); }
quint16 Crypto::crc16(const QVector<uchar> &data) { return crc16ReflectedOf(data, 0x0000); }
// Unlike the other two crc16 overloads, the pointer form starts from 0xFFFF, as the header states.
quint16 Crypto::crc16(const uchar *data, int len) { return crc16ReflectedOf(Bytes(data, len), 0xFFFF); }

quint16 Crypto::crc16_Arc(const QByteArray &data) { return crc16ReflectedOf(data, 0xFFFF); }
quint16 Crypto::crc16_Arc(const QVector<uchar> &data) { return crc16ReflectedOf(data, 0xFFFF); }
quint16 Crypto::crc16_Arc(const uchar *data, int len) { return crc16ReflectedOf(Bytes(data, len), 0xFFFF); }

quint16 Crypto::crc16_Wmbus(const QByteArray &data) { return crc16WmbusOf(data); }
quint16 Crypto::crc16_Wmbus(const QVector<uchar> &data) { return crc16WmbusOf(data); }
quint16 Crypto::crc16_Wmbus(const uchar *data, int len) { return crc16WmbusOf(Bytes(data, len)); }

quint32 Crypto::crc32(const QByteArray &data) { return crc32Of(data); }
quint32 Crypto::crc32(const QVector<uchar> &data) { return crc32Of(data); }
quint32 Crypto::crc32(const uchar *data, int len) { return crc32Of(Bytes(data, len)); }

int Crypto::getIndexInCrc16Table(uchar value)
{
    // This is a linear search that returns the first entry whose high byte matches. When no entry
    // matches, it returns 0.
    for (int i = 0; i < 256; ++i)
        if ((Crc16Table[size_t(i)] >> 8) == value)
            return i;
    return 0;
}

quint16 Crypto::crc16_Restore(quint16 wantedCrc, quint16 currentCrc)
{
    // Work back from the wanted register: the high byte of each step's table
    // entry identifies the entry, which fixes the byte that selected it.
    const int j2 = getIndexInCrc16Table(uchar(wantedCrc >> 8));
    // After the second byte, the register is (c1 >> 8) ^ T[j2]. Its low byte is c1's high byte XOR
    // T[j2]'s low byte. c1's high byte is in turn T[j1]'s high byte, because (currentCrc >> 8) has
    // a zero high byte. That is why this search recovers j1.
    const int j1 = getIndexInCrc16Table(uchar((wantedCrc ^ Crc16Table[size_t(j2)]) & 0xFF));
    // The first step indexes the table with (currentCrc ^ b1) & 0xFF, so b1 is currentCrc's low
    // byte XOR j1.
    const uchar first = uchar((currentCrc ^ j1) & 0xFF);
    // After step one, the register's low byte is (currentCrc >> 8) ^ T[j1]. The second step
    // indexes with that value XOR b2, so b2 is j2 XOR it.
    const uchar second = uchar((j2 ^ (currentCrc >> 8) ^ Crc16Table[size_t(j1)]) & 0xFF);
    // The byte to feed first goes in the high half of the result.
    return quint16((first << 8) | second);
}

uchar Crypto::reverse8(uchar value)
{
    uchar r = 0;
    // Bit i moves to bit 7 - i. For example, 0x01 becomes 0x80 and 0x0F becomes 0xF0.
    for (int i = 0; i < 8; ++i)
        if (value & (1 << i))
            r |= uchar(0x80 >> i);
    return r;
}

} // namespace velk
