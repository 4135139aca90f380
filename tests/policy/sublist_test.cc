// Substitution lists: the command forms and flags, commands applied in order each to the result
// of the one before, texts that no command matches, commands that are dropped, group references,
// long texts whose result outgrows the first buffer many times over, and one list applied by
// many threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/vbuftype.h"
#include "policy/mapping.h"

namespace {

struct Result {
  int count;
  std::string text;
};

Result Substitute(const std::vector<std::string> &commands, const std::string &subject) {
  sublist_t *list = nullptr;
  for (const std::string &c : commands) sublist_append(&list, c.c_str());
  vbuf_t in, out;
  vbuf_init0(&in);
  vbuf_init0(&out);
  vbuf_append2(&in, subject.data(), static_cast<int>(subject.size()));
  Result r;
  r.count = sublist_exec(list, &in, &out);
  r.text = r.count > 0 ? std::string(out.ptr, vbuf_length(&out)) : subject;
  vbuf_freeptr(&in);
  vbuf_freeptr(&out);
  sublist_free(list);
  return r;
}

TEST(Sublist, CommandsAppliedInOrder) {
  struct {
    const char *name;
    std::vector<std::string> commands;
    const char *subject;
    int count;
    const char *want;
  } cases[] = {
      {"anchored prefix", {"s/^0/46/"}, "0701", 1, "46701"},
      {"global", {"s/a/b/g"}, "banana", 1, "bbnbnb"},
      {"first match only", {"s/a/b/"}, "banana", 1, "bbnana"},
      {"comma form without flags", {"s,x,y"}, "xax", 1, "yax"},
      {"colon form with flags", {"s:x:y:g"}, "xax", 1, "yay"},
      {"case-insensitive", {"s/A/b/gi"}, "aA", 1, "bb"},
      {"case matters without i", {"s/A/b/g"}, "aA", 1, "ab"},
      {"unknown flag letters ignored", {"s/a/b/gq"}, "aa", 1, "bb"},
      {"each on the result before", {"s/^00/+/", "s/^\\+//"}, "0046", 2, "46"},
      {"no match leaves the text and counts", {"s/^9/x/"}, "0701", 1, "0701"},
      {"group reference", {"s/^(\\d{2})(\\d+)/$2-$1/"}, "46701", 1, "701-46"},
      {"mail domain cut", {"s/@.*//"}, "4670@example.org", 1, "4670"},
      {"empty replacement", {"s/7//g"}, "4670707", 1, "4600"},
      {"empty subject", {"s/^/46/"}, "", 1, "46"},
      // Dropped at append: not a command, a delimiter that does not close, a pattern that does
      // not compile. The others still run.
      {"not a command", {"x/a/b/", "y"}, "aaa", 0, "aaa"},
      {"mixed delimiters", {"s/a,b,"}, "aaa", 0, "aaa"},
      {"pattern does not compile", {"s/(a/b/", "s/a/c/"}, "aaa", 1, "caa"},
      // A replacement that fails (an unknown group) leaves the text and does not count.
      {"substitution fails", {"s/a/$9/", "s/a/d/"}, "aaa", 1, "daa"},
  };
  for (const auto &k : cases) {
    Result r = Substitute(k.commands, k.subject);
    EXPECT_EQ(r.count, k.count) << k.name;
    EXPECT_EQ(r.text, k.want) << k.name;
  }
}

TEST(Sublist, NoListAndNoText) {
  vbuf_t out;
  vbuf_init0(&out);
  EXPECT_EQ(sublist_exec(nullptr, nullptr, &out), 0);
  sublist_t *list = nullptr;
  sublist_append(&list, "not a command");
  EXPECT_EQ(list, nullptr);  // nothing to create a list for
  sublist_append(&list, "s/^$/0/");
  EXPECT_EQ(sublist_exec(list, nullptr, &out), 1);  // a null text is an empty one
  EXPECT_EQ(std::string(out.ptr, vbuf_length(&out)), "0");
  sublist_free(list);
  vbuf_freeptr(&out);
}

// A result many times the input's length (each byte becomes 64) comes out whole.
TEST(Sublist, ResultMuchLongerThanTheText) {
  const std::string subject(5000, 'a');
  Result r = Substitute({"s/a/" + std::string(64, 'b') + "/g"}, subject);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.text, std::string(5000 * 64, 'b'));
  // Texts with zero bytes are taken by their length.
  r = Substitute({"s/x/y/g"}, std::string("x\0x", 3));
  EXPECT_EQ(r.text, std::string("y\0y", 3));
}

// A list is read by every instance thread of its connector without a lock.
TEST(Sublist, OneListManyThreads) {
  sublist_t *list = nullptr;
  sublist_append(&list, "s/^0/46/");
  sublist_append(&list, "s/(\\d)$/$1$1/");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      vbuf_t in, out;
      vbuf_init0(&in);
      vbuf_init0(&out);
      for (int i = 0; i < 2000; i++) {
        const std::string subject = "0" + std::to_string(t * 100000 + i);
        vbuf_init(&in);
        vbuf_append(&in, subject.c_str());
        const std::string want = "46" + subject.substr(1) + subject.back();
        if (sublist_exec(list, &in, &out) != 2 || std::string(out.ptr, vbuf_length(&out)) != want)
          wrong[t]++;
      }
      vbuf_freeptr(&in);
      vbuf_freeptr(&out);
    });
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  sublist_free(list);
}

}  // namespace
