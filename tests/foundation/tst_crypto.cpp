// AES-128 token cipher, MD5 and the CRC family of velk::Crypto.
// Cipher vectors were produced with an independent AES implementation, so the
// token format stays byte-compatible with tokens already handed out.
#include <QtTest>

#include <algorithm>

#include "foundation/crypto.h"

using velk::Crypto;

namespace {

// Expected lastError texts for empty input, a bad input length and a missing key; the failure
// tests compare them verbatim, so they must match Crypto's messages character for character.
const QString ErrEmptyIn = QString::fromUtf8("Нет входящих данных.");
const QString ErrLength = QString::fromUtf8("Неверная длина входящих данных.");
const QString ErrEmptyKey = QString::fromUtf8("Не указан ключ шифрования.");

// Splits a hex string into two-digit groups joined by sep, so "1226ab" with ":" gives "12:26:ab".
// It builds the decorated token forms that decryptData must still read.
QString spaced(const QString &hex, const QString &sep)
{
    QString r;
    for (int i = 0; i < hex.size(); i += 2) {
        if (i)
            r += sep;
        r += hex.mid(i, 2);
    }
    return r;
}

// A subclass whose byte forms only reverse the bytes: the text forms must go
// through them.
class ReversingCrypto : public Crypto
{
public:
    using Crypto::decryptData;
    using Crypto::encryptData;
    // Ignores the key and only reverses the bytes, so "abc" leaves as "cba". The expected text
    // results then show whether the text overloads converted to bytes and called this virtual
    // override.
    bool encryptData(const QByteArray &in, const QString &, QByteArray &out) override
    {
        out = in;
        std::reverse(out.begin(), out.end());
        return true;
    }
    bool decryptData(const QByteArray &in, const QString &, QByteArray &out) override
    {
        out = in;
        std::reverse(out.begin(), out.end());
        return true;
    }
};

// Reference register step of the reflected 0x8005 CRC, bit by bit.
quint16 arcStep(quint16 reg, uchar byte)
{
    // The register is reflected, so the byte is XORed into the low end and shifted right eight
    // times, folding in 0xA001 whenever a 1 drops out. For reg 0 and byte 0x01 the steps run
    // 0xA001, 0xF001, … to 0xC0C1, the table entry checked further down.
    reg ^= byte;
    for (int k = 0; k < 8; ++k)
        reg = (reg & 1) ? quint16((reg >> 1) ^ 0xA001) : quint16(reg >> 1);
    return reg;
}

// Which overload runCrc calls: QByteArray, QVector<uchar>, or raw pointer plus length; the values
// 0 to 2 also index the form names in crcCheckValues_data.
enum CrcForm { FormBytes, FormVector, FormPointer };

// Which Crypto CRC function runCrc calls; it is carried through test rows, so it is registered as
// a metatype below.
enum CrcFunc { FDallas, FCrc8, FCcitt, FCrc16, FArc, FWmbus, FCrc32 };

// Sends one byte array to the chosen function in the chosen form, so a single data row checks that
// all three overloads agree. Every result is widened to quint32, so one column can hold 8-, 16-
// and 32-bit checksums.
quint32 runCrc(CrcFunc f, CrcForm form, const QByteArray &data)
{
    // The vector is a copy for the container overload, while p borrows data's buffer and is valid
    // only while data lives. For an empty array n is 0, so the pointer form also sees empty input.
    const QVector<uchar> vec(data.begin(), data.end());
    const uchar *p = reinterpret_cast<const uchar *>(data.constData());
    const int n = data.size();
    switch (f) {
    case FDallas:
        return form == FormBytes ? Crypto::crc8_Dallas(data)
             : form == FormVector ? Crypto::crc8_Dallas(vec) : Crypto::crc8_Dallas(p, n);
    case FCrc8:
        return form == FormBytes ? Crypto::crc8(data)
             : form == FormVector ? Crypto::crc8(vec) : Crypto::crc8(p, n);
    case FCcitt:
        return form == FormBytes ? Crypto::crc16_Ccitt(data)
             : form == FormVector ? Crypto::crc16_Ccitt(vec) : Crypto::crc16_Ccitt(p, n);
    case FCrc16:
        return form == FormBytes ? Crypto::crc16(data)
             : form == FormVector ? Crypto::crc16(vec) : Crypto::crc16(p, n);
    case FArc:
        return form == FormBytes ? Crypto::crc16_Arc(data)
             : form == FormVector ? Crypto::crc16_Arc(vec) : Crypto::crc16_Arc(p, n);
    case FWmbus:
        return form == FormBytes ? Crypto::crc16_Wmbus(data)
             : form == FormVector ? Crypto::crc16_Wmbus(vec) : Crypto::crc16_Wmbus(p, n);
    case FCrc32:
        return form == FormBytes ? Crypto::crc32(data)
             : form == FormVector ? Crypto::crc32(vec) : Crypto::crc32(p, n);
    }
    // Reached only for a value outside the enumerators; it gives the function a return on every
    // path.
    return 0;
}

} // namespace

// Lets QTest::addColumn and QFETCH carry the two local enums in data rows.
Q_DECLARE_METATYPE(CrcFunc)
Q_DECLARE_METATYPE(CrcForm)

class TestCrypto : public QObject
{
    Q_OBJECT
private slots:
    // Known-answer check of the raw block functions in both directions, reusing one 16-byte output
    // buffer for the decryption.
    void aesFips197Vector()
    {
        const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
        const QByteArray plain = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        const QByteArray cipher = QByteArray::fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
        // Views a byte array's storage as uchar; the arrays are locals that outlive each call.
        const auto u = [](const QByteArray &a) { return reinterpret_cast<const uchar *>(a.constData()); };
        uchar out[16];
        Crypto::aes128EncryptBlock(u(key), u(plain), out);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(out), 16).toHex(), cipher.toHex());
        Crypto::aes128DecryptBlock(u(key), u(cipher), out);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(out), 16).toHex(), plain.toHex());
    }

    // ECB-AES128 of the NIST modes examples, block by block.
    void aesModesExample()
    {
        // Four blocks under one key. Each 16-byte block is checked on its own at offsets 0, 16, 32
        // and 48, which is what ECB means here.
        const QByteArray key = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
        const QByteArray plain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                                     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
        const QByteArray cipher = QByteArray::fromHex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
                                                      "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4");
        const auto u = [](const QByteArray &a, int off) { return reinterpret_cast<const uchar *>(a.constData()) + off; };
        for (int off = 0; off < plain.size(); off += 16) {
            uchar out[16];
            // The block functions report success as bool, so the result is verified as well as the
            // bytes.
            QVERIFY(Crypto::aes128EncryptBlock(u(key, 0), u(plain, off), out));
            QCOMPARE(QByteArray(reinterpret_cast<char *>(out), 16).toHex(), cipher.mid(off, 16).toHex());
            QVERIFY(Crypto::aes128DecryptBlock(u(key, 0), u(cipher, off), out));
            QCOMPARE(QByteArray(reinterpret_cast<char *>(out), 16).toHex(), plain.mid(off, 16).toHex());
        }
    }

    // The byte forms are ECB under the MD5 of the key text: each block on its own.
    void byteFormsAreBlockwise()
    {
        // A fixed seed makes the random input the same on every run.
        QRandomGenerator rng(14);
        // 16 * 37 + 5 = 597 bytes: 37 whole blocks plus 5 bytes, so the last block needs 11 zero
        // bytes of padding.
        QByteArray in(16 * 37 + 5, '\0');
        for (char &c : in)
            c = char(rng.bounded(256));
        // The AES key is the 16-byte MD5 digest of the key text, not the text itself.
        const QByteArray key = Crypto::md5Bytes(QStringLiteral("dravik"));
        // 597 + 11 = 608 bytes, i.e. 38 blocks, each encrypted separately with aes128EncryptBlock
        // to build the expected output.
        const QByteArray padded = in + QByteArray(11, '\0');
        QByteArray expected;
        for (int off = 0; off < padded.size(); off += 16) {
            uchar out[16];
            QVERIFY(Crypto::aes128EncryptBlock(reinterpret_cast<const uchar *>(key.constData()),
                                               reinterpret_cast<const uchar *>(padded.constData()) + off, out));
            expected.append(reinterpret_cast<char *>(out), 16);
        }
        Crypto c(velk::CryptoAES128);
        QByteArray enc, dec;
        QVERIFY(c.encryptData(in, QStringLiteral("dravik"), enc));
        QCOMPARE(enc.toHex(), expected.toHex());
        QVERIFY(c.decryptData(enc, QStringLiteral("dravik"), dec));
        // Decryption returns the padded buffer: the byte form keeps the 11 zeros rather than the
        // original length.
        QCOMPARE(dec, padded);
    }

    void md5_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("digest");
        // A null QString must hash like a zero-length input.
        QTest::newRow("empty") << QString() << "d41d8cd98f00b204e9800998ecf8427e";
        QTest::newRow("a") << "a" << "0cc175b9c0f1b6a831c399e269772661";
        QTest::newRow("abc") << "abc" << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("message digest") << "message digest" << "f96b697d7cb7938d525a2f31aaf161d0";
        QTest::newRow("default user password") << "korvu" << "84622f06d632eae22d0ec8db4e02d63a";
        // A non-ASCII row; it fixes the byte encoding that md5 uses for text.
        QTest::newRow("utf-8") << QString::fromUtf8("пароль") << "e242f36f4f95f12966da8fa2efd59992";
    }
    void md5()
    {
        QFETCH(QString, text);
        QFETCH(QString, digest);
        // The text form is lowercase hex, and md5Bytes gives the same 16 bytes raw.
        QCOMPARE(Crypto::md5(text), digest);
        QCOMPARE(Crypto::md5Bytes(text), QByteArray::fromHex(digest.toLatin1()));
    }

    // Fixed tokens that must stay reproducible. The 17-byte row starts with the very block of the
    // 16-byte row, because ECB encrypts the identical first 16 bytes identically and only adds a
    // second, zero-padded block.
    void tokenVectors_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("hex");
        QTest::newRow("token") << "admin:5ebe2294ecd0e0f08eab7690d2a6ee69" << "dravik"
                               << "5be7529ada87331bb8a567d77b8c8ecf2e315c16d0672e492903ed6c4a91f24f"
                                  "2e788a44830aefd8bb120bcb942704f0";
        QTest::newRow("16 bytes, no padding block") << "abcdefghijklmnop" << "dravik"
                                                    << "1226235e6803924bb9ecc9bba719195b";
        QTest::newRow("15 bytes") << "abcdefghijklmno" << "dravik" << "5cf4de57a7da672021231ce4f641c388";
        QTest::newRow("17 bytes") << "abcdefghijklmnopq" << "dravik"
                                  << "1226235e6803924bb9ecc9bba719195b502cd88c4858f4b30e6bb930c93499b1";
        QTest::newRow("utf-8 login and key")
            << QString::fromUtf8("оператор@пример.рф:e242f36f4f95f12966da8fa2efd59992") << QString::fromUtf8("ключ")
            << "080c786ad572b71ddb07b23a13c594e472b7db8a75771eaf7df7a1947767b628718daa221caa8385cd4141693411abe4"
               "423a90cb1c8f1e2ebaaaa824aa5431a6617bfc793c71cf8b6b70efafe0db86f1";
        // A single blank is a usable key; if it counted as empty, encryption would fail with
        // ErrEmptyKey.
        QTest::newRow("key of one blank") << "x" << " " << "5682daba74fcb8549a77ab24a38fef8b";
    }
    void tokenVectors()
    {
        QFETCH(QString, plain);
        QFETCH(QString, key);
        QFETCH(QString, hex);
        Crypto c(velk::CryptoAES128);

        QString enc;
        // On failure, lastError is printed as the message.
        QVERIFY2(c.encryptData(plain, key, enc), qPrintable(c.lastError));
        QCOMPARE(enc, hex);
        // A successful call leaves lastError empty.
        QVERIFY(c.lastError.isEmpty());

        // Upper case, blank or colon separators, surrounding whitespace with CRLF, dashes, and a
        // non-ASCII separator. Decoding must skip every non-hex character in all of them.
        const QStringList forms = {hex, hex.toUpper(), spaced(hex, " "), spaced(hex.toUpper(), ":"),
                                   " \n" + spaced(hex, "-") + "\r\n", spaced(hex, QString::fromUtf8("ж"))};
        for (const QString &form : forms) {
            // Preset so that the comparison proves decryptData overwrote it.
            QString dec = "stale";
            QVERIFY2(c.decryptData(form, key, dec), qPrintable(form));
            QCOMPARE(dec, plain);
            // What the reading kept of the form: its digits, as they were.
            QCOMPARE(Crypto::hexDigits(form).toLower(), hex);
        }
    }

    // Encrypted length is the UTF-8 length rounded up to whole blocks; the
    // byte form keeps the zero padding on the way back.
    void blockLengths_data()
    {
        // Rounding up to whole 16-byte blocks, e.g. 17 bytes → 32 and 33 → 48, while an exact
        // multiple gets no extra block.
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("encrypted");
        QTest::newRow("1") << 1 << 16;
        QTest::newRow("15") << 15 << 16;
        QTest::newRow("16") << 16 << 16;
        QTest::newRow("17") << 17 << 32;
        QTest::newRow("32") << 32 << 32;
        QTest::newRow("33") << 33 << 48;
    }
    void blockLengths()
    {
        QFETCH(int, length);
        QFETCH(int, encrypted);
        Crypto c(velk::CryptoAES128);
        QByteArray in;
        // Cycles through the capitals A to Z: plain ASCII, so the Latin-1 string built later
        // yields the same UTF-8 bytes as in.
        for (int i = 0; i < length; ++i)
            in.append(char(0x41 + i % 26));
        QByteArray enc, dec;
        QVERIFY(c.encryptData(in, "k", enc));
        QCOMPARE(enc.size(), encrypted);
        QVERIFY(c.decryptData(enc, "k", dec));
        // Zeros fill the gap, e.g. length 17 comes back with 15 zero bytes appended.
        QCOMPARE(dec, in + QByteArray(encrypted - length, '\0'));

        QString hex;
        // The text form is exactly the lowercase hex of the byte form, two characters per byte.
        QVERIFY(c.encryptData(QString::fromLatin1(in), "k", hex));
        QCOMPARE(hex, QString::fromLatin1(enc.toHex()));
        QCOMPARE(hex.size(), 2 * encrypted);
    }

    void textDecryptCutsAtNulAndTrims_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QString>("expected");
        // The explicit length 7 keeps the bytes after the zero; the plain char* constructor would
        // stop at the NUL.
        QTest::newRow("cut at first zero") << QByteArray("abc\0def", 7) << "abc";
        QTest::newRow("blanks trimmed") << QByteArray("  login:x \t") << "login:x";
        QTest::newRow("inner blanks kept") << QByteArray("a b") << "a b";
        // A leading zero leaves nothing, so the text result is empty, not the bytes after it.
        QTest::newRow("zero first") << QByteArray("\0abc", 4) << "";
    }
    void textDecryptCutsAtNulAndTrims()
    {
        QFETCH(QByteArray, plain);
        QFETCH(QString, expected);
        Crypto c(velk::CryptoAES128);
        QByteArray enc;
        // The byte form keeps the embedded zero; only the text decryption cuts and trims.
        QVERIFY(c.encryptData(plain, "dravik", enc));
        QString dec = "stale";
        QVERIFY(c.decryptData(QString::fromLatin1(enc.toHex()), "dravik", dec));
        QCOMPARE(dec, expected);
    }

    // The hex decoder pairs digits from the end: with an odd count the first
    // digit stands alone as the low nibble of the first byte.
    void oddHexDigitCount()
    {
        // 31 digits, one short of a whole block.
        Crypto c(velk::CryptoAES128);
        const QString odd = "226235e6803924bb9ecc9bba719195b";
        QByteArray a, b;
        // Reference plaintext: the same digits with a leading zero, decoded by Qt into exactly 16
        // bytes.
        QVERIFY(c.decryptData(QByteArray::fromHex("0" + odd.toLatin1()), "dravik", a));
        QString viaText, viaPadded;
        QVERIFY(c.decryptData(odd, "dravik", viaText));
        // Both texts must give the same result, which holds only if digits are paired from the
        // end.
        QVERIFY(c.decryptData("0" + odd, "dravik", viaPadded));
        QCOMPARE(viaText, viaPadded);
        const int nul = a.indexOf('\0');
        // The text result is the UTF-8 decoding of the bytes up to the first zero (all of them if
        // there is none), trimmed.
        QCOMPARE(viaText, QString::fromUtf8(a.left(nul < 0 ? a.size() : nul)).trimmed());
    }

    // The rows also fix the order of the checks. Empty input is reported before an empty key, and
    // a bad length before an empty key; only a valid 16-byte length reaches the key check.
    void failures_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("error");
        const QString block = "1226235e6803924bb9ecc9bba719195b";
        QTest::newRow("encrypt empty") << true << "" << "dravik" << ErrEmptyIn;
        QTest::newRow("encrypt empty, empty key") << true << "" << "" << ErrEmptyIn;
        QTest::newRow("encrypt, empty key") << true << "admin:x" << "" << ErrEmptyKey;
        QTest::newRow("decrypt empty") << false << "" << "dravik" << ErrLength;
        QTest::newRow("decrypt only non-hex") << false << "token?" << "dravik" << ErrLength;
        // 30 digits, i.e. 15 bytes.
        QTest::newRow("decrypt 15 bytes") << false << block.left(30) << "dravik" << ErrLength;
        // 34 digits, i.e. 17 bytes.
        QTest::newRow("decrypt 17 bytes") << false << block + "00" << "dravik" << ErrLength;
        // 33 digits; pairing from the end gives 17 bytes, which is still not a whole block.
        QTest::newRow("decrypt odd digits to 17 bytes") << false << block + "0" << "dravik" << ErrLength;
        QTest::newRow("decrypt 15 bytes, empty key") << false << block.left(30) << "" << ErrLength;
        QTest::newRow("decrypt, empty key") << false << block << "" << ErrEmptyKey;
    }
    void failures()
    {
        QFETCH(bool, encrypt);
        QFETCH(QString, in);
        QFETCH(QString, key);
        QFETCH(QString, error);
        Crypto c(velk::CryptoAES128);
        // Preset so that the comparison shows a failed call leaves the output untouched.
        QString out = "kept";
        QVERIFY(!(encrypt ? c.encryptData(in, key, out) : c.decryptData(in, key, out)));
        QCOMPARE(c.lastError, error);
        QCOMPARE(out, QString("kept"));

        // The byte forms refuse the same way and leave the output alone.
        QByteArray bytesOut("kept");
        // The row's text becomes the byte input: UTF-8 for encryption, hex-decoded for decryption,
        // so one row serves both overloads.
        const QByteArray bytesIn = encrypt ? in.toUtf8() : QByteArray::fromHex(in.toLatin1());
        QVERIFY(!(encrypt ? c.encryptData(bytesIn, key, bytesOut) : c.decryptData(bytesIn, key, bytesOut)));
        QCOMPARE(c.lastError, error);
        QCOMPARE(bytesOut, QByteArray("kept"));

        // The next success clears the text.
        QVERIFY(c.encryptData(QString("x"), QString("k"), out));
        QVERIFY(c.lastError.isEmpty());
    }

    void nullInputsRefused()
    {
        Crypto c(velk::CryptoAES128);
        QByteArray out("kept");
        // A null byte array is treated like an empty one, and a null QString like an empty key.
        QVERIFY(!c.encryptData(QByteArray(), "k", out));
        QCOMPARE(c.lastError, ErrEmptyIn);
        QVERIFY(!c.decryptData(QByteArray(), "k", out));
        QCOMPARE(c.lastError, ErrLength);
        QVERIFY(!c.encryptData(QByteArray("x"), QString(), out));
        QCOMPARE(c.lastError, ErrEmptyKey);
        // None of the three failures wrote to out.
        QCOMPARE(out, QByteArray("kept"));
    }

    // Decryption has no way to recognise a wrong key: it succeeds and returns different text, with
    // no error set.
    void wrongKeyNotDetected()
    {
        Crypto c(velk::CryptoAES128);
        QString dec = "stale";
        QVERIFY(c.decryptData(QString("1226235e6803924bb9ecc9bba719195b"), QString("dravik2"), dec));
        QVERIFY(dec != "abcdefghijklmnop");
        QVERIFY(c.lastError.isEmpty());
    }

    void textFormsUseOverriddenByteForms()
    {
        ReversingCrypto c;
        QString out;
        // "abc" becomes the bytes "cba", whose hex is 636261.
        QVERIFY(c.encryptData(QString("abc"), QString("k"), out));
        QCOMPARE(out, QString("636261"));
        // The hex "41 42 43" becomes the bytes ABC, which the override reverses to "CBA".
        QVERIFY(c.decryptData(QString("41 42 43"), QString("k"), out));
        QCOMPARE(out, QString("CBA"));
    }

    // check is the CRC of "123456789", and empty is the result for no input. Each function gets
    // three rows, one per overload.
    void crcCheckValues_data()
    {
        QTest::addColumn<CrcFunc>("func");
        QTest::addColumn<CrcForm>("form");
        QTest::addColumn<quint32>("check");
        QTest::addColumn<quint32>("empty");
        struct Row { const char *name; CrcFunc f; quint32 check; quint32 empty; };
        const Row rows[] = {
            {"crc8_Dallas (MAXIM-DOW)", FDallas, 0xA1, 0x00},
            {"crc8 (NRSC-5)", FCrc8, 0xF7, 0xFF},
            {"crc16_Ccitt (IBM-3740)", FCcitt, 0x29B1, 0xFFFF},
            {"crc16_Arc (MODBUS)", FArc, 0x4B37, 0xFFFF},
            {"crc16_Wmbus (EN-13757)", FWmbus, 0xC2B7, 0xFFFF},
            {"crc32 (ISO-HDLC)", FCrc32, 0xCBF43926u, 0x00000000},
        };
        // Indexed by the CrcForm value, so the order must match the enum.
        const char *forms[] = {"bytes", "vector", "pointer"};
        for (const Row &r : rows)
            for (int f = FormBytes; f <= FormPointer; ++f)
                QTest::addRow("%s %s", r.name, forms[f]) << r.f << CrcForm(f) << r.check << r.empty;
        // crc16 is ARC over containers but MODBUS over a pointer.
        QTest::newRow("crc16 bytes (ARC)") << FCrc16 << FormBytes << quint32(0xBB3D) << quint32(0x0000);
        // crc16 depends on the overload: the containers give 0xBB3D with 0 for empty input, while
        // the pointer gives 0x4B37 with 0xFFFF, as crc16_Arc does.
        QTest::newRow("crc16 vector (ARC)") << FCrc16 << FormVector << quint32(0xBB3D) << quint32(0x0000);
        QTest::newRow("crc16 pointer (MODBUS)") << FCrc16 << FormPointer << quint32(0x4B37) << quint32(0xFFFF);
    }
    void crcCheckValues()
    {
        QFETCH(CrcFunc, func);
        QFETCH(CrcForm, form);
        QFETCH(quint32, check);
        QFETCH(quint32, empty);
        // Nine ASCII digits, the usual check input.
        QCOMPARE(runCrc(func, form, QByteArray("123456789")), check);
        QCOMPARE(runCrc(func, form, QByteArray()), empty);
    }

    // A negative length or a null pointer gives the same result as empty input, e.g. 0xFFFF for
    // crc16's pointer form and 0 for crc32.
    void crcPointerFormBadLength()
    {
        const uchar data[] = {'1', '2', '3'};
        QCOMPARE(Crypto::crc16(data, -5), quint16(0xFFFF));
        QCOMPARE(Crypto::crc32(data, -1), quint32(0));
        QCOMPARE(Crypto::crc8(nullptr, 3), quint8(0xFF));
        QCOMPARE(Crypto::crc16_Wmbus(data, 0), quint16(0xFFFF));
    }

    // crc16_Restore(w, c) returns two bytes which, fed high byte first into a register holding c,
    // leave it at w. The loops check that against arcStep: 5 × 65536 pairs, then 3 × 65536.
    void crc16RestoreReachesWantedRegister()
    {
        // Every wanted value from several registers, by the reference step.
        const quint16 registers[] = {0x0000, 0xFFFF, 0x4B37, 0x1234, 0x8001};
        for (quint16 c : registers) {
            for (int w = 0; w <= 0xFFFF; ++w) {
                const quint16 r = Crypto::crc16_Restore(quint16(w), c);
                // The high byte goes in first, then the low byte, matching how the bytes are
                // appended below.
                const quint16 got = arcStep(arcStep(c, uchar(r >> 8)), uchar(r & 0xFF));
                if (got != w)
                    QFAIL(qPrintable(QString("c=%1 w=%2 got %3").arg(c, 0, 16).arg(w, 0, 16).arg(got, 0, 16)));
            }
        }
        // Every register towards a few wanted values.
        const quint16 wanted[] = {0x0000, 0xFFFF, 0xBEEF};
        for (quint16 w : wanted) {
            for (int c = 0; c <= 0xFFFF; ++c) {
                const quint16 r = Crypto::crc16_Restore(w, quint16(c));
                if (arcStep(arcStep(quint16(c), uchar(r >> 8)), uchar(r & 0xFF)) != w)
                    QFAIL(qPrintable(QString("c=%1 w=%2").arg(c, 0, 16).arg(w, 0, 16)));
            }
        }
        // Through the public functions: append the two bytes to real data.
        QByteArray data("123456789");
        // Appending the two restore bytes to "123456789" drives crc16_Arc of the longer data to
        // 0xCAFE.
        const quint16 r = Crypto::crc16_Restore(0xCAFE, Crypto::crc16_Arc(data));
        data.append(char(r >> 8)).append(char(r & 0xFF));
        QCOMPARE(Crypto::crc16_Arc(data), quint16(0xCAFE));
        QByteArray arc("123456789");
        // The same works through crc16's container form, here aiming for 0.
        const quint16 r2 = Crypto::crc16_Restore(0x0000, Crypto::crc16(arc));
        arc.append(char(r2 >> 8)).append(char(r2 & 0xFF));
        QCOMPARE(Crypto::crc16(arc), quint16(0x0000));
    }

    void indexInCrc16Table()
    {
        // Entries 1 and 0x80 of the reflected 0xA001 table are 0xC0C1 and 0xA001.
        QCOMPARE(Crypto::getIndexInCrc16Table(0x00), 0);
        // Takes a high byte and returns the index of the table entry with that high byte: 0xC0 is
        // the high byte of entry 1 (0xC0C1), and 0xA0 that of entry 0x80 (0xA001).
        QCOMPARE(Crypto::getIndexInCrc16Table(0xC0), 1);
        QCOMPARE(Crypto::getIndexInCrc16Table(0xA0), 0x80);
        QSet<int> seen;
        // 256 distinct results show the mapping is one-to-one over all byte values.
        for (int v = 0; v < 256; ++v)
            seen.insert(Crypto::getIndexInCrc16Table(uchar(v)));
        QCOMPARE(seen.size(), 256);
    }

    void reverse8()
    {
        QCOMPARE(Crypto::reverse8(0x01), uchar(0x80));
        QCOMPARE(Crypto::reverse8(0xF0), uchar(0x0F));
        // 0x2C is 00101100, and reversed it is 00110100 = 0x34.
        QCOMPARE(Crypto::reverse8(0x2C), uchar(0x34));
        // Reversing twice must give back every byte value.
        for (int v = 0; v < 256; ++v)
            QCOMPARE(Crypto::reverse8(Crypto::reverse8(uchar(v))), uchar(v));
    }
};

// Runs the tests with a non-GUI application object; the moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestCrypto)
#include "tst_crypto.moc"
