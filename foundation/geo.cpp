// Conversion between geographic coordinates and map (projected) coordinates.
#include "foundation/geo.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velk {

namespace {
const double HalfPi = M_PI / 2.0;
const int InverseIterations = 15;
const double InverseTolerance = 1e-9;
} // namespace

// Example: latitude 0, longitude 0 on a 256-pixel map gives f 0 and k 256/WorldWidth, so x =
// HalfWorldWidth*k = 128 and y = 256 - 128 = 128, the centre. Longitude is not clamped, so x
// leaves the map beyond +-180.
QPointF Geo::coordGeoToMap(double latitude, double longitude, double mapSize, double offsetX, double offsetY)
{
    // Beyond the poles tan() turns negative and the logarithm has no value.
    const double phi = std::clamp(latitude, -90.0, 90.0) * DegToRad;
    const double s = Eccentricity * std::sin(phi);
    // f is the northing in units of EarthRadius: the spherical log-tan term corrected by the
    // eccentricity factor.
    const double f = std::log(std::tan(M_PI / 4.0 + phi / 2.0) * std::pow((1.0 - s) / (1.0 + s), HalfEccentricity));
    const double k = mapSize / WorldWidth;
    const double x = offsetX + (longitude * DegToRad * EarthRadius + HalfWorldWidth) * k;
    double y = offsetY + mapSize - (f * EarthRadius + HalfWorldWidth) * k;
    if (mapSize > 0.0)
        y = std::clamp(y, offsetY, offsetY + mapSize);
    return QPointF(x, y);
}

// Inverts the forward formula: t = exp(-northing/R) gives the spherical latitude as a start, and
// each pass recomputes latitude with the eccentricity term until the change is at most
// InverseTolerance radians or InverseIterations passes have run. At the map centre t is 1, so phi
// starts and stays at 0.
QPointF Geo::coordMapToGeo(double x, double y, double mapSize, double offsetX, double offsetY)
{
    if (!(mapSize > 0.0)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return QPointF(nan, nan);
    }
    const double k = mapSize / WorldWidth;
    const double t = std::exp(-(((mapSize + offsetY - y) / k - HalfWorldWidth) / EarthRadius));
    double phi = HalfPi - 2.0 * std::atan(t);
    for (int i = 0; i < InverseIterations; ++i) {
        const double s = Eccentricity * std::sin(phi);
        const double d = HalfPi - 2.0 * std::atan(t * std::pow((1.0 - s) / (1.0 + s), HalfEccentricity)) - phi;
        phi += d;
        if (std::fabs(d) <= InverseTolerance)
            break;
    }
    const double longitude = ((x - offsetX) / k - HalfWorldWidth) / EarthRadius;
    return QPointF(longitude * RadToDeg, phi * RadToDeg);
}

} // namespace velk
