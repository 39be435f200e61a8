/*
 * Runs the default service from values to XML and back, and checks what it refuses. Documents come
 * from two string helpers, one that wraps a fragment in the XML header and root element and one
 * that repeats tags to a chosen depth. Much of the work goes to the depth limit, where 64 nested
 * containers must pass and 65 must fail, in the reader and in the writer. The rest covers number
 * ranges, lookups on values of the wrong shape and the counting fake.
 */
#include "platform/plist/property_list_fake.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

PlistRef Parse(const std::string& bytes) { return DefaultPropertyListService()->CFPropertyListCreateWithData(bytes); }

std::string Doc(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + inner + "</plist>\n";
}

// Nest(2, "[", "]", "x") gives "[[x]]". Containers opened inside the leaf add to the depth, so 63
// levels around two nested arrays make 65.
std::string Nest(int levels, const std::string& open, const std::string& close, const std::string& leaf) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += leaf;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(PropertyListTest, RoundTripOfEveryType) {
  PlistRef d = Plist::NewDictionary();
  d->Set("string", Plist::NewString("a <b> & \"c\" 'd' \xC3\xA9 \xF0\x9F\x98\x80\n\ttab"));
  d->Set("empty", Plist::NewString(""));
  // The writer hands integers to libplist as unsigned bits and the reader casts them back to
  // int64_t. These two check an ordinary negative number and the one whose only set bit is the
  // sign.
  d->Set("negative", Plist::NewInteger(-60005));
  d->Set("int64", Plist::NewInteger(INT64_MIN));
  d->Set("real", Plist::NewReal(2.5));
  d->Set("yes", Plist::NewBoolean(true));
  d->Set("no", Plist::NewBoolean(false));
  // The explicit length keeps the leading NUL; built from the bare literal, the string would be
  // empty.
  d->Set("data", Plist::NewData(std::string("\0\x01\xff", 3)));
  d->Set("date", Plist::NewDate(86400));
  PlistRef a = Plist::NewArray();
  a->Append(Plist::NewInteger(1));
  a->Append(Plist::NewDictionary());
  d->Set("array", a);
  std::string xml;
  ASSERT_TRUE(DefaultPropertyListService()->CFPropertyListCreateData(*d, &xml));
  // With position 0, rfind can match only at the very start, so this is a prefix test.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
  EXPECT_NE(xml.find("\t<key>array</key>\n"), std::string::npos);  // one tab per level
  EXPECT_EQ(xml.back(), '\n');
  PlistRef back = Parse(xml);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->Equals(*d)) << xml;
}

// The depth cases sit on both sides of the limit. An empty-element container is not counted by the
// scan, so 64 arrays around empty leaves pass, and so do 63 arrays, one more and an empty one. In
// the comment case, 63 arrays plus two opened by separate tags make 65, and the closings inside
// the comment must not lower that. The NUL byte case passes length 20 so that the literal is not
// cut at its NUL.
TEST(PropertyListTest, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"plain", Doc("<dict><key>k</key><string>v</string></dict>"), true},
      {"no header", "<plist><dict/></plist>", true},
      {"byte-order mark", "\xEF\xBB\xBF" + Doc("<dict/>"), true},
      {"64 levels", Doc(Nest(64, "<array>", "</array>", "")), true},
      {"64 levels with empty leaves", Doc(Nest(64, "<array>", "</array>", "<array/><dict/>")), true},
      {"65 levels", Doc(Nest(65, "<array>", "</array>", "")), false},
      {"65 mixed levels", Doc(Nest(65, "<dict><key>k</key>", "</dict>", "<true/>")), false},
      {"closings in a comment do not count",
       Doc(Nest(63, "<array>", "</array>", "<!-- </array></array> --><array><array></array></array>")), false},
      {"closings in CDATA do not count",
       Doc(Nest(63, "<array>", "</array>", "<string><![CDATA[</array></array>]]></string><array><array/></array>")),
       true},
      {"NUL byte", Doc(std::string("<string>a\0b</string>", 20)), false},
      {"NUL reference", Doc("<string>a&#0;b</string>"), false},
      {"NUL hex reference", Doc("<string>a&#x000;b</string>"), false},
      {"other references", Doc("<string>&#65;&#x42;&amp;</string>"), true},
      {"not UTF-8", Doc("<string>\xC0\xAF</string>"), false},
      {"binary", "bplist00\xd0\x08", false},
      {"empty", "", false},
      {"garbage", "{\"json\": true}", false},
      {"unknown element", Doc("<dict><key>k</key><widget/></dict>"), false},
  };
  for (const Case& c : cases) {
    PlistRef v = Parse(c.bytes);
    EXPECT_EQ(v != nullptr, c.ok) << c.name;
  }
  // A non-null result alone would not show that references are expanded: 65 is "A", hexadecimal 42
  // is "B", and the named one is "&".
  PlistRef v = Parse(Doc("<string>&#65;&#x42;&amp;</string>"));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->string_value(), "AB&");
}

// Markup in which a conforming parser sees no tags must not hide closings
// from the depth guard: each document below nests 65 levels as the parser
// reads it, its closing tags tucked away where the parser does not look.
// The same constructs in a shallow document are still read.
TEST(PropertyListTest, HiddenClosingsDoNotFoolTheDepthGuard) {
  struct Case {
    const char* where;
    std::string level;  // one level, its closing hidden
    std::string shallow;  // the same construct in a document that is read
  } cases[] = {
      {"processing instruction", "<array><?</array?>", "<array><?x </array> ?></array>"},
      {"processing instruction with a >", "<array><?x </array>?>", "<array><?x >?></array>"},
      {"comment", "<array><!--</array>-->", "<array><!-- </array> --></array>"},
      {"CDATA", "<array><![CDATA[</array>]]>", "<array><string><![CDATA[</array>]]></string></array>"},
      {"declaration", "<array><!DOCTYPE x [ </array> ]>", "<array></array>"},
      {"quoted declaration", "<array><!DOCTYPE x \"</array>\">", "<array></array>"},
      {"attribute", "<array a=\"</array>\">", "<array a=\"x\"></array>"},
      {"another element's end", "<array><string></array></string>", "<array><string>x</string></array>"},
      {"end tag of a sibling", "<array></dict>", "<array><dict></dict></array>"},
  };
  for (const Case& c : cases) {
    std::string deep;
    // No real closing tags are added, so each repeat leaves one more array open. The scan refuses
    // at the 65th start tag; had it taken the hidden closings as real, its count would have stayed
    // near one and the text would have gone on to the parser.
    for (int i = 0; i < 65; ++i) deep += c.level;
    EXPECT_EQ(Parse(Doc(deep)), nullptr) << c.where;
    EXPECT_NE(Parse(Doc(c.shallow)), nullptr) << c.where << ": " << c.shallow;
  }
  // A list as written elsewhere, with its declaration, still reads.
  EXPECT_NE(Parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                  "\"-//Apple//DTD PLIST 1.0//EN\" "
                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                  "<plist version=\"1.0\">\n<dict>\n\t<key>k</key>\n\t<array/>\n</dict>\n"
                  "</plist>\n"),
            nullptr);
  // What crashed the parser's free before: a million such levels.
  std::string huge;
  // Each repeat is 18 bytes, so the text is 18 million bytes, well under the reader's UINT32_MAX
  // size limit. The refusal therefore has to come from the depth scan, which stops at the 65th
  // array.
  huge.reserve(18 * 1000000);
  for (int i = 0; i < 1000000; ++i) huge += "<array><?</array?>";
  EXPECT_EQ(Parse(huge), nullptr);
}

// Plain unclosed nesting, with nothing hidden. The scan gives up at the 65th array, so neither its
// own list of open elements nor the parser's tree grows with the input.
TEST(PropertyListTest, HugeNestingIsRefusedWithoutCrashing) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<array>";
  EXPECT_EQ(Parse(Doc(deep)), nullptr);
}

TEST(PropertyListTest, WriterRefusesWhatCannotBeRead) {
  PlistRef root = Plist::NewArray();
  PlistRef cur = root;
  // The root is level 1 and the loop adds levels 2 to 64. cur stays on the innermost array, which
  // the tree shares, so the later append through it deepens root itself.
  for (int i = 1; i < 64; ++i) {  // 64 levels in all
    PlistRef next = Plist::NewArray();
    cur->Append(next);
    cur = next;
  }
  std::string xml;
  EXPECT_TRUE(DefaultPropertyListService()->CFPropertyListCreateData(*root, &xml));
  cur->Append(Plist::NewArray());  // level 65
  EXPECT_FALSE(DefaultPropertyListService()->CFPropertyListCreateData(*root, &xml));
  // The writer clears its output before converting, so the XML of the earlier success must not
  // survive the failure.
  EXPECT_TRUE(xml.empty());
  PlistRef bad = Plist::NewDictionary();
  bad->Set("k", Plist::NewString("\xff"));
  EXPECT_FALSE(DefaultPropertyListService()->CFPropertyListCreateData(*bad, &xml));
}

TEST(PropertyListTest, NumbersAndLengths) {
  int32_t v;
  EXPECT_TRUE(Plist::NewInteger(INT32_MIN)->GetSInt32(&v));
  EXPECT_EQ(v, INT32_MIN);
  // Widening to int64_t first makes the sum 2147483648 instead of overflowing int.
  EXPECT_FALSE(Plist::NewInteger(int64_t{INT32_MAX} + 1)->GetSInt32(&v));
  // Taken as signed, these bits would be -1, which fits in 32 bits; the value has to be refused as
  // the large unsigned number it is.
  EXPECT_FALSE(Plist::NewUnsignedInteger(UINT64_MAX)->GetSInt32(&v));
  EXPECT_FALSE(Plist::NewString("1")->GetSInt32(&v));
  // One unit each for the first two characters and a surrogate pair for the last, 1 + 1 + 2 = 4,
  // from seven bytes of UTF-8.
  EXPECT_EQ(Plist::NewString("a\xC3\xA9\xF0\x9F\x98\x80")->Utf16Length(), 4u);
}

// Values read from a file have no promised shape: Find answers null where
// Get would abort, and an integer reads as 0 from anything else.
TEST(PropertyListTest, FindAndIntegerValueTakeAnyShape) {
  PlistRef d = Plist::NewDictionary({{"n", Plist::NewInteger(-7)}, {"s", Plist::NewString("x")}});
  ASSERT_NE(d->Find("n"), nullptr);
  EXPECT_EQ(d->Find("n")->integer_value(), -7);
  EXPECT_EQ(d->Find("s")->integer_value(), 0);
  EXPECT_EQ(d->Find("missing"), nullptr);
  EXPECT_EQ(Plist::NewArray({d})->Find("n"), nullptr);
  EXPECT_EQ(Plist::NewString("n")->Find("n"), nullptr);
  // The arrays are separate objects, so equality has to go by content and not by address.
  EXPECT_EQ(*Plist::NewArray({Plist::NewInteger(1)}), *Plist::NewArray({Plist::NewInteger(1)}));
  EXPECT_FALSE(*Plist::NewArray({Plist::NewInteger(1)}) == *Plist::NewArray());
}

TEST(PropertyListTest, FakeFailsOnRequest) {
  FakePropertyListService fake;
  std::string xml;
  EXPECT_TRUE(fake.CFPropertyListCreateData(*Plist::NewDictionary(), &xml));
  fake.set_fail_create_data(true);
  EXPECT_FALSE(fake.CFPropertyListCreateData(*Plist::NewDictionary(), &xml));
  // The two failure flags are independent: reads still work while writes are set to fail.
  EXPECT_NE(fake.CFPropertyListCreateWithData(Doc("<dict/>")), nullptr);
  fake.set_fail_create_with_data(true);
  EXPECT_EQ(fake.CFPropertyListCreateWithData(Doc("<dict/>")), nullptr);
  // Each count is one call that succeeded and one that was made to fail.
  EXPECT_EQ(fake.create_data_calls(), 2);
  EXPECT_EQ(fake.create_with_data_calls(), 2);
}

}  // namespace
}  // namespace kestrune
