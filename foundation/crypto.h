#ifndef VELK_CRYPTO_H
#define VELK_CRYPTO_H

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

namespace velk {

enum CryptoAlg {
    CryptoAES128 = 0
};

// Symmetric cipher for short texts and byte strings (the authentication token
// is built on the text forms), MD5 digests and the CRC family.
// The cipher is AES-128 in ECB mode with zero padding (libcrypto); the key is
// the raw MD5 digest of the UTF-8 key text. Failures return false and leave a text in
// lastError; outputs are changed only on success.
class Crypto
{
public:
    explicit Crypto(CryptoAlg algorithm = CryptoAES128);
    virtual ~Crypto();

    // Text forms: the encrypted side is hex (lower case when written; any case
    // and stray non-hex characters accepted when read). Decryption returns the
    // text up to the first zero byte, trimmed.
    virtual bool encryptData(const QString &in, const QString &key, QString &out);
    virtual bool decryptData(const QString &in, const QString &key, QString &out);
    // What the decryption of a text form reads of `text`: its ASCII hex digits, in order.
    static QString hexDigits(const QString &text);
    // Byte forms: input padded with zero bytes to a multiple of 16; decryption
    // keeps the padding.
    virtual bool encryptData(const QByteArray &in, const QString &key, QByteArray &out);
    virtual bool decryptData(const QByteArray &in, const QString &key, QByteArray &out);

    static QString md5(const QString &text);
    static QByteArray md5Bytes(const QString &text);

    // One AES-128 block with 16 raw key bytes (FIPS-197); no key derivation.
    // False only when the cipher library fails.
    static bool aes128EncryptBlock(const uchar key[16], const uchar in[16], uchar out[16]);
    static bool aes128DecryptBlock(const uchar key[16], const uchar in[16], uchar out[16]);

    // CRC family. The pointer forms take a length of 0 or more; a negative
    // length or a null pointer counts as empty input.
    // crc8_Dallas: CRC-8/MAXIM-DOW.
    static quint8 crc8_Dallas(const QByteArray &data);
    static quint8 crc8_Dallas(const QVector<uchar> &data);
    static quint8 crc8_Dallas(const uchar *data, int len);
    // crc8: CRC-8/NRSC-5.
    static quint8 crc8(const QByteArray &data);
    static quint8 crc8(const QVector<uchar> &data);
    static quint8 crc8(const uchar *data, int len);
    // crc16_Ccitt: CRC-16/IBM-3740 (CCITT-FALSE).
    static quint16 crc16_Ccitt(const QByteArray &data);
    static quint16 crc16_Ccitt(const QVector<uchar> &data);
    static quint16 crc16_Ccitt(const uchar *data, int len);
    // crc16: CRC-16/ARC over QByteArray and QVector, but CRC-16/MODBUS over a
    // pointer and length (the two have always differed; callers rely on both).
    static quint16 crc16(const QByteArray &data);
    static quint16 crc16(const QVector<uchar> &data);
    static quint16 crc16(const uchar *data, int len);
    // crc16_Arc: despite the name, CRC-16/MODBUS in every form.
    static quint16 crc16_Arc(const QByteArray &data);
    static quint16 crc16_Arc(const QVector<uchar> &data);
    static quint16 crc16_Arc(const uchar *data, int len);
    // crc16_Wmbus: CRC-16/EN-13757.
    static quint16 crc16_Wmbus(const QByteArray &data);
    static quint16 crc16_Wmbus(const QVector<uchar> &data);
    static quint16 crc16_Wmbus(const uchar *data, int len);
    // crc32: CRC-32/ISO-HDLC.
    static quint32 crc32(const QByteArray &data);
    static quint32 crc32(const QVector<uchar> &data);
    static quint32 crc32(const uchar *data, int len);

    // The two bytes (first to feed in the high byte) that take a reflected
    // 0x8005 register (crc16/crc16_Arc, no final step) from currentCrc to wantedCrc.
    static quint16 crc16_Restore(quint16 wantedCrc, quint16 currentCrc);
    // Index of the reflected 0xA001 table entry whose high byte is value.
    static int getIndexInCrc16Table(uchar value);
    static uchar reverse8(uchar value);

    static const QString Err_Empty_InData;
    static const QString Err_Length_InData;
    static const QString Err_Empty_Key;
    static const QString Err_Cipher;

    QString lastError;
    CryptoAlg alg;

private:
    // Whole blocks through the cipher of `alg`; `out` changed only on success.
    bool runCipher(bool encrypt, const QByteArray &blocks, const QString &key, QByteArray &out);
};

} // namespace velk

#endif // VELK_CRYPTO_H
