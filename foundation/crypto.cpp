#include "foundation/crypto.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <array>
#include <cstring>

namespace velk {

// Translated once at start-up, as every other constant text of the library.
const QString Crypto::Err_Empty_InData =
    QCoreApplication::translate("velk::Crypto", "Нет входящих данных.");
const QString Crypto::Err_Length_InData =
    QCoreApplication::translate("velk::Crypto", "Неверная длина входящих данных.");
const QString Crypto::Err_Empty_Key =
    QCoreApplication::translate("velk::Crypto", "Не указан ключ шифрования.");

namespace {

// ---------------------------------------------------------------- AES-128

constexpr int AesBlock = 16;
constexpr int AesRounds = 10;
constexpr int AesRoundKeyBytes = AesBlock * (AesRounds + 1);

constexpr uchar xtime(uchar a)
{
    return uchar((a << 1) ^ ((a & 0x80) ? 0x1B : 0x00));
}

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uchar gmul(uchar a, uchar b)
{
    uchar r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uchar rotl8(uchar v, int n)
{
    return uchar((v << n) | (v >> (8 - n)));
}

// The standard S-box: multiplicative inverse (0 maps to 0) followed by the
// affine transform with constant 0x63. Built at compile time.
constexpr std::array<uchar, 256> makeSbox()
{
    std::array<uchar, 256> s{};
    for (int x = 0; x < 256; ++x) {
        // x^254 is the inverse of x in GF(2^8), and 0 for 0.
        uchar inv = 1;
        uchar base = uchar(x);
        int e = 254;
        while (e) {
            if (e & 1)
                inv = gmul(inv, base);
            base = gmul(base, base);
            e >>= 1;
        }
        if (x == 0)
            inv = 0;
        s[size_t(x)] = uchar(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    }
    return s;
}

constexpr std::array<uchar, 256> Sbox = makeSbox();

constexpr std::array<uchar, 256> makeInvSbox()
{
    std::array<uchar, 256> s{};
    for (int x = 0; x < 256; ++x)
        s[Sbox[size_t(x)]] = uchar(x);
    return s;
}

constexpr std::array<uchar, 256> InvSbox = makeInvSbox();

static_assert(Sbox[0x00] == 0x63 && Sbox[0x53] == 0xED && Sbox[0xFF] == 0x16, "AES S-box");
static_assert(InvSbox[0x63] == 0x00 && InvSbox[0x00] == 0x52, "AES inverse S-box");

constexpr uchar Rcon[AesRounds] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

void expandKey(const uchar key[AesBlock], uchar rk[AesRoundKeyBytes])
{
    std::memcpy(rk, key, AesBlock);
    for (int i = 4; i < 4 * (AesRounds + 1); ++i) {
        uchar t[4] = {rk[4 * (i - 1)], rk[4 * (i - 1) + 1], rk[4 * (i - 1) + 2], rk[4 * (i - 1) + 3]};
        if (i % 4 == 0) {
            // RotWord, SubWord, Rcon
            const uchar t0 = t[0];
            t[0] = uchar(Sbox[t[1]] ^ Rcon[i / 4 - 1]);
            t[1] = Sbox[t[2]];
            t[2] = Sbox[t[3]];
            t[3] = Sbox[t0];
        }
        for (int j = 0; j < 4; ++j)
            rk[4 * i + j] = uchar(rk[4 * (i - 4) + j] ^ t[j]);
    }
}

// The state is kept as in FIPS-197: byte r + 4c is row r of column c.
void addRoundKey(uchar s[AesBlock], const uchar *roundKey)
{
    for (int i = 0; i < AesBlock; ++i)
        s[i] ^= roundKey[i];
}

void subBytes(uchar s[AesBlock], const std::array<uchar, 256> &box)
{
    for (int i = 0; i < AesBlock; ++i)
        s[i] = box[s[i]];
}

void shiftRows(uchar s[AesBlock])
{
    uchar t[AesBlock];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            t[r + 4 * c] = s[r + 4 * ((c + r) % 4)];
    std::memcpy(s, t, AesBlock);
}

void invShiftRows(uchar s[AesBlock])
{
    uchar t[AesBlock];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            t[r + 4 * ((c + r) % 4)] = s[r + 4 * c];
    std::memcpy(s, t, AesBlock);
}

void mixColumns(uchar s[AesBlock])
{
    for (int c = 0; c < 4; ++c) {
        uchar *a = s + 4 * c;
        const uchar a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        a[0] = uchar(gmul(a0, 2) ^ gmul(a1, 3) ^ a2 ^ a3);
        a[1] = uchar(a0 ^ gmul(a1, 2) ^ gmul(a2, 3) ^ a3);
        a[2] = uchar(a0 ^ a1 ^ gmul(a2, 2) ^ gmul(a3, 3));
        a[3] = uchar(gmul(a0, 3) ^ a1 ^ a2 ^ gmul(a3, 2));
    }
}

void invMixColumns(uchar s[AesBlock])
{
    for (int c = 0; c < 4; ++c) {
        uchar *a = s + 4 * c;
        const uchar a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        a[0] = uchar(gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9));
        a[1] = uchar(gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13));
        a[2] = uchar(gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11));
        a[3] = uchar(gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14));
    }
}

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
    Bytes(const uchar *data, int len) : p(data), n((data && len > 0) ? len : 0) {}
    Bytes(const QByteArray &a) : Bytes(bytes(a), a.size()) {}
    Bytes(const QVector<uchar> &v) : Bytes(v.constData(), v.size()) {}
};

quint8 crc8DallasOf(Bytes d)
{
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
    return crc ^ 0xFFFFFFFFu;
}

} // namespace

// ---------------------------------------------------------------- object

Crypto::Crypto(CryptoAlg alg) : alg(alg) {}

Crypto::~Crypto() = default;

void Crypto::aes128EncryptBlock(const uchar key[16], const uchar in[16], uchar out[16])
{
    uchar rk[AesRoundKeyBytes];
    expandKey(key, rk);
    uchar s[AesBlock];
    std::memcpy(s, in, AesBlock);
    addRoundKey(s, rk);
    for (int round = 1; round < AesRounds; ++round) {
        subBytes(s, Sbox);
        shiftRows(s);
        mixColumns(s);
        addRoundKey(s, rk + AesBlock * round);
    }
    subBytes(s, Sbox);
    shiftRows(s);
    addRoundKey(s, rk + AesBlock * AesRounds);
    std::memcpy(out, s, AesBlock);
}

void Crypto::aes128DecryptBlock(const uchar key[16], const uchar in[16], uchar out[16])
{
    uchar rk[AesRoundKeyBytes];
    expandKey(key, rk);
    uchar s[AesBlock];
    std::memcpy(s, in, AesBlock);
    addRoundKey(s, rk + AesBlock * AesRounds);
    for (int round = AesRounds - 1; round >= 1; --round) {
        invShiftRows(s);
        subBytes(s, InvSbox);
        addRoundKey(s, rk + AesBlock * round);
        invMixColumns(s);
    }
    invShiftRows(s);
    subBytes(s, InvSbox);
    addRoundKey(s, rk);
    std::memcpy(out, s, AesBlock);
}

bool Crypto::encryptData(const QByteArray &in, const QString &key, QByteArray &out)
{
    lastError.clear();
    if (in.isEmpty()) {
        lastError = Err_Empty_InData;
        return false;
    }
    if (key.isEmpty()) {
        lastError = Err_Empty_Key;
        return false;
    }
    const QByteArray k = cipherKey(key);
    out.clear();
    if (alg == CryptoAES128) {
        QByteArray padded = in;
        if (padded.size() % AesBlock)
            padded.append(AesBlock - padded.size() % AesBlock, '\0');
        out.resize(padded.size());
        uchar *dst = reinterpret_cast<uchar *>(out.data());
        for (int off = 0; off < padded.size(); off += AesBlock)
            aes128EncryptBlock(bytes(k), bytes(padded) + off, dst + off);
    }
    return true;
}

bool Crypto::decryptData(const QByteArray &in, const QString &key, QByteArray &out)
{
    lastError.clear();
    if (in.isEmpty() || in.size() % AesBlock) {
        lastError = Err_Length_InData;
        return false;
    }
    if (key.isEmpty()) {
        lastError = Err_Empty_Key;
        return false;
    }
    const QByteArray k = cipherKey(key);
    out.clear();
    if (alg == CryptoAES128) {
        out.resize(in.size());
        uchar *dst = reinterpret_cast<uchar *>(out.data());
        for (int off = 0; off < in.size(); off += AesBlock)
            aes128DecryptBlock(bytes(k), bytes(in) + off, dst + off);
    }
    return true;
}

bool Crypto::encryptData(const QString &in, const QString &key, QString &out)
{
    QByteArray enc;
    if (!encryptData(in.toUtf8(), key, enc))
        return false;
    out = QString::fromLatin1(enc.toHex());
    return true;
}

bool Crypto::decryptData(const QString &in, const QString &key, QString &out)
{
    // Lenient: characters that are not hex digits are skipped.
    const QByteArray raw = QByteArray::fromHex(in.toLatin1());
    QByteArray dec;
    if (!decryptData(raw, key, dec))
        return false;
    const int nul = dec.indexOf('\0');
    out = QString::fromUtf8(dec.constData(), nul < 0 ? dec.size() : nul).trimmed();
    return true;
}

QString Crypto::md5(const QString &text)
{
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
    const int j1 = getIndexInCrc16Table(uchar((wantedCrc ^ Crc16Table[size_t(j2)]) & 0xFF));
    const uchar first = uchar((currentCrc ^ j1) & 0xFF);
    const uchar second = uchar((j2 ^ (currentCrc >> 8) ^ Crc16Table[size_t(j1)]) & 0xFF);
    return quint16((first << 8) | second);
}

uchar Crypto::reverse8(uchar value)
{
    uchar r = 0;
    for (int i = 0; i < 8; ++i)
        if (value & (1 << i))
            r |= uchar(0x80 >> i);
    return r;
}

} // namespace velk
