#ifndef VELK_GEO_H
#define VELK_GEO_H

// Geographic degrees <-> pixels of a square world map in the elliptical
// Mercator projection of the WGS 84 ellipsoid. Pixel y grows downwards.

#include <QPointF>

namespace velk {

class Geo
{
public:
    static constexpr double EarthRadius = 6378137.0;           // equatorial, metres
    static constexpr double Eccentricity = 0.0818191908426;    // first eccentricity
    static constexpr double HalfEccentricity = 0.0409095954213;
    static constexpr double HalfWorldWidth = 20037508.342789244; // pi * R, metres
    static constexpr double WorldWidth = 40075016.68557849;
    static constexpr double DegToRad = 0.017453292519943295;
    static constexpr double RadToDeg = 57.29577951308232;

    // (x, y) of a point on a map of mapSize pixels whose top-left corner is
    // (offsetX, offsetY). The poles project to infinity, so y is kept inside
    // the map: latitudes beyond about +-85.08 land on its top or bottom edge.
    static QPointF coordGeoToMap(double latitude, double longitude, double mapSize,
                                 double offsetX = 0.0, double offsetY = 0.0);
    // (longitude, latitude) in degrees of a pixel: note the order. A map
    // without size has no pixels: both coordinates are NaN then.
    static QPointF coordMapToGeo(double x, double y, double mapSize,
                                 double offsetX = 0.0, double offsetY = 0.0);
};

} // namespace velk

#endif // VELK_GEO_H
