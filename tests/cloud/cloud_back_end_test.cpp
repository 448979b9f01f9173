#include "cloud/cloud_back_end.h"

#include <gtest/gtest.h>
#include <set>

// The one place that picks a back end hands each provider its own.
TEST(CloudBackEnd, EachProviderHasABackEndOfItsOwn)
{
    std::set<const CloudBackEnd*> seen;
    for (CloudProvider p : allCloudProviders) {
        SCOPED_TRACE(name(p).toStdString());
        const CloudBackEnd& backEnd = CloudBackEnd::of(p);
        EXPECT_EQ(backEnd.provider(), p);
        EXPECT_EQ(&CloudBackEnd::of(p), &backEnd) << "one object for the life of the process";
        seen.insert(&backEnd);
    }
    EXPECT_EQ(seen.size(), allCloudProviders.size());
}
