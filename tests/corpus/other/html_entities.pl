print "a second script of the same name\n";
