print "bootstrap\n";
