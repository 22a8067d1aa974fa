/*
 * Checks how a choice's value text becomes an index and that items compare by every field and by
 * order.
 */
#include "protocol/Item.h"

#include <gtest/gtest.h>

TEST(Choice, SelectedIndexFromValue)
{
    // Text that is no whole number, or too large for an int, gives 0; a blank in front is not
    // trimmed, and -1 passes through.
    struct Case {
        const char* value;
        int index;
    } cases[] = {{"2", 2},  {"+1", 1},  {"-1", -1},
                 {"", 0},   {"x", 0},   {"0", 0},
                 {" 1", 0}, {"1.5", 0}, {"99999999999999999999", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(choiceIndex(c.value), c.index) << c.value;
}

TEST(Item, EqualityIsFieldByFieldInOrder)
{
    const Item a{"choice", "c", true, "0", "Pick", {"a", "b"}};
    Item b = a;
    EXPECT_EQ(a, b);
    b.options = {"b", "a"};
    EXPECT_NE(a, b);
    const Item other{"text", "t", true, "", "x", {}};
    EXPECT_NE((Items{a, other}), (Items{other, a}));
    EXPECT_NE((Items{a}), (Items{a, a}));
}
