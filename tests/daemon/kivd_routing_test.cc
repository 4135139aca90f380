// kivd --verify on a product directory whose general routing file holds bad lines among good
// ones: every bad line is reported with its file and row, as at start-up, and the check fails.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/daemon/kivd_fixture.h"

using namespace kivdtest;

TEST(KivdRouting, VerifyReportsBadRoutingLinesWithFileAndRow) {
  Product p(
      "ROUTING=routing\n"
      "CONNECTOR smsc1 <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:9\n>\n");
  std::ofstream(p.path("routing")) << ">46 smsc1\n"
                                      "nosuch smsc1\n"
                                      ">47 smsc1 FOO=1\n"
                                      ">48 smsc1 KEYWORD=*:x\\4\n"
                                      ">49 nosuch\n"
                                      "<12 smsc1 SET:ID=1\n";
  KivdRun run = kivd(p, {"--verify"}, 60);
  const std::string out = run.out + run.err;
  const std::string file = p.path("routing");  // the key names it under the product directory
  for (const std::string &want : {
           "Routing file `" + file + "' has incoming connector `nosuch', which is not defined, row 2",
           "Unknown option FOO, file=" + file + ", row=3",
           "Syntax error, stray \\ in: *:x\\4, file=" + file + ", row 4",
           "route target connector `nosuch' not found in file `" + file + "', ignored, row 5",
           "Routing line has no usable target and routes nothing, file=" + file + ", row 5",
           "Not allowed to set option ID, file=" + file + ", row=6",
       })
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // At start-up bad lines are skipped and the gateway runs; the check fails on them.
  EXPECT_NE(run.status, 0) << out;
  EXPECT_NE(out.find("The routing files have 4 bad lines"), std::string::npos) << out;
}
