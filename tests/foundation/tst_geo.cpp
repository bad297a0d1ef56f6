// Map projection: known points, the map's edges, the poles and round trips.
#include <QtTest>

#include <cmath>

#include "foundation/geo.h"

using velk::Geo;

class TestGeo : public QObject
{
    Q_OBJECT
private slots:
    void forward_data();
    void forward();
    void roundTrip_data();
    void roundTrip();
    void inverseOfEdges();
    void mapWithoutSize();
};

namespace {
// An absolute tolerance; the callers pick it to suit the scale of each map.
bool near(double a, double b, double tolerance)
{
    return std::fabs(a - b) <= tolerance;
}
} // namespace

void TestGeo::forward_data()
{
    QTest::addColumn<double>("lat");
    QTest::addColumn<double>("lon");
    QTest::addColumn<double>("size");
    QTest::addColumn<double>("offX");
    QTest::addColumn<double>("offY");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::newRow("origin in the middle") << 0.0 << 0.0 << 256.0 << 0.0 << 0.0 << 128.0 << 128.0;
    // Offsets shift the point directly: 128 + 10 = 138 and 128 − 20 = 108.
    QTest::newRow("origin with offset") << 0.0 << 0.0 << 256.0 << 10.0 << -20.0 << 138.0 << 108.0;
    // Longitude maps linearly across the width: −180 lands on offX (7) and +180 on offX + size (7
    // + 512 = 519). The equator stays at half the size, 256.
    QTest::newRow("west edge") << 0.0 << -180.0 << 512.0 << 7.0 << 0.0 << 7.0 << 256.0;
    QTest::newRow("east edge") << 0.0 << 180.0 << 512.0 << 7.0 << 0.0 << 519.0 << 256.0;
    // One pixel per metre: y is the ellipsoidal northing of 45 degrees, 5591295.9186 m,
    // counted down from the top edge.
    QTest::newRow("45 N in metres") << 45.0 << 0.0 << Geo::WorldWidth << 0.0 << 0.0
                                    << Geo::HalfWorldWidth << Geo::HalfWorldWidth - 5591295.918553;
    QTest::newRow("Moscow") << 55.7558 << 37.6173 << 256.0 << 0.0 << 0.0 << 154.75008 << 80.252073;
    QTest::newRow("Sydney, offset map") << -33.8688 << 151.2093 << 1024.0 << 10.0 << 20.0 << 952.106453 << 633.886029;
    // x = (−90 + 180) / 360 × 512 = 128, plus offX −100, gives 28.
    QTest::newRow("45 N 90 W") << 45.0 << -90.0 << 512.0 << -100.0 << 50.0 << 28.0 << 234.565382;
    // The poles project to infinity: kept on the map's edge.
    QTest::newRow("north pole") << 90.0 << 0.0 << 256.0 << 5.0 << 6.0 << 133.0 << 6.0;
    QTest::newRow("south pole") << -90.0 << 0.0 << 256.0 << 5.0 << 6.0 << 133.0 << 262.0;
    QTest::newRow("beyond the pole") << 100.0 << 0.0 << 256.0 << 0.0 << 0.0 << 128.0 << 0.0;
    QTest::newRow("89 S off the map") << -89.0 << 0.0 << 256.0 << 0.0 << 0.0 << 128.0 << 256.0;
}

void TestGeo::forward()
{
    QFETCH(double, lat);
    QFETCH(double, lon);
    QFETCH(double, size);
    QFETCH(double, offX);
    QFETCH(double, offY);
    QFETCH(double, x);
    QFETCH(double, y);
    const QPointF p = Geo::coordGeoToMap(lat, lon, size, offX, offY);
    // Maps wider than a million pixels are checked to 1e-3, because absolute error grows with the
    // size.
    const double tolerance = size > 1e6 ? 1e-3 : 1e-5;
    QVERIFY2(near(p.x(), x, tolerance), qPrintable(QString::number(p.x(), 'f', 9)));
    QVERIFY2(near(p.y(), y, tolerance), qPrintable(QString::number(p.y(), 'f', 9)));
}

void TestGeo::roundTrip_data()
{
    QTest::addColumn<double>("size");
    QTest::addColumn<double>("offX");
    QTest::addColumn<double>("offY");
    QTest::newRow("256 at origin") << 256.0 << 0.0 << 0.0;
    QTest::newRow("4096 shifted") << 4096.0 << -1500.5 << 333.25;
    // 256 × 2^18 = 67108864 pixels wide, which tests precision on large maps.
    QTest::newRow("zoom 18 tiles") << 256.0 * (1 << 18) << 0.0 << 0.0;
}

void TestGeo::roundTrip()
{
    QFETCH(double, size);
    QFETCH(double, offX);
    QFETCH(double, offY);
    // From −85 to 85 in steps of 2.5, every latitude stays inside the map's edges, so none is
    // clamped and each must invert exactly. Both steps are exact in binary, so the last values are
    // reached exactly.
    for (double lat = -85.0; lat <= 85.0; lat += 2.5) {
        for (double lon = -180.0; lon <= 180.0; lon += 7.5) {
            const QPointF p = Geo::coordGeoToMap(lat, lon, size, offX, offY);
            const QPointF g = Geo::coordMapToGeo(p.x(), p.y(), size, offX, offY);
            // The inverse answers longitude first.
            QVERIFY2(near(g.x(), lon, 1e-6) && near(g.y(), lat, 1e-6),
                     qPrintable(QString("%1,%2 -> %3,%4").arg(lat).arg(lon).arg(g.y(), 0, 'f', 9).arg(g.x(), 0, 'f', 9)));
        }
    }
}

void TestGeo::inverseOfEdges()
{
    // The top and bottom edges are the latitudes where the map turns square.
    const QPointF top = Geo::coordMapToGeo(0.0, 0.0, 256.0);
    QVERIFY2(near(top.x(), -180.0, 1e-9), qPrintable(QString::number(top.x())));
    QVERIFY2(near(top.y(), 85.08405905, 1e-6), qPrintable(QString::number(top.y(), 'f', 9)));
    // The bottom-right corner of a 256 map gives +180 and the negative of the top edge's latitude.
    const QPointF bottom = Geo::coordMapToGeo(256.0, 256.0, 256.0);
    QVERIFY(near(bottom.x(), 180.0, 1e-9));
    QVERIFY(near(bottom.y(), -85.08405905, 1e-6));
    // A pole kept on the edge comes back as that edge's latitude.
    const QPointF pole = Geo::coordGeoToMap(90.0, 10.0, 1000.0, 3.0, 4.0);
    const QPointF back = Geo::coordMapToGeo(pole.x(), pole.y(), 1000.0, 3.0, 4.0);
    QVERIFY(near(back.x(), 10.0, 1e-9));
    QVERIFY(near(back.y(), 85.08405905, 1e-6));
}

void TestGeo::mapWithoutSize()
{
    // A zero or negative size makes the inverse return NaN for both coordinates, while the forward
    // projection still gives finite numbers.
    for (double size : {0.0, -256.0}) {
        const QPointF g = Geo::coordMapToGeo(1.0, 1.0, size);
        QVERIFY(std::isnan(g.x()) && std::isnan(g.y()));
        const QPointF p = Geo::coordGeoToMap(10.0, 10.0, size, 3.0, 4.0);
        QVERIFY(std::isfinite(p.x()) && std::isfinite(p.y()));
    }
}

// No Qt application object is needed for these pure computations.
QTEST_APPLESS_MAIN(TestGeo)
#include "tst_geo.moc"
