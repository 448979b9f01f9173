/*
 * Answers at once with constants: quitting is approved, offers count as not asked, the rest is
 * dropped.
 */
#include "app_face.h"

bool HeadlessFace::askToQuit(const QString&, const QString&)
{
    return true;
}

void HeadlessFace::alert(Alert, const QString&, const QString&) { }

AppFace::Offer HeadlessFace::offerUpdate(const QString&, const QString&)
{
    return Offer::notAsked;
}

void HeadlessFace::openSite(const QUrl&) { }
