/*
 * Walks both texts with two indexes that move separately, since equal numbers may differ in length
 * through leading zeros. The first unequal number or character decides.
 */
#include "numeric_order.h"

namespace platform {

int compareNumeric(const QString& a, const QString& b, Qt::CaseSensitivity cs)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ie = i, je = j;
            while (ie < a.size() && a[ie].isDigit())
                ++ie;
            while (je < b.size() && b[je].isDigit())
                ++je;
            // Without leading zeros the longer run is the larger; runs of one
            // length compare digit by digit.
            qsizetype is = i, js = j;
            // Stops at the last digit, so "000" keeps one "0". With "007" against "10" the lengths
            // left are 1 and 2, which gives -1.
            while (is + 1 < ie && a[is] == u'0')
                ++is;
            while (js + 1 < je && b[js] == u'0')
                ++js;
            if (ie - is != je - js)
                return ie - is < je - js ? -1 : 1;
            for (qsizetype k = 0; k < ie - is; ++k)
                if (a[is + k] != b[js + k])
                    return a[is + k] < b[js + k] ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        const QChar ca = cs == Qt::CaseInsensitive ? a[i].toCaseFolded() : a[i];
        const QChar cb = cs == Qt::CaseInsensitive ? b[j].toCaseFolded() : b[j];
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // No difference up to here: the text with characters left is the larger. "01" and "1" both end
    // together and give 0, so 0 does not mean identical texts.
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace platform
