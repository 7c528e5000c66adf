# DBI loads the driver that the connection string names.
use strict;
use warnings;
use DBI;
my $dbh = DBI->connect('dbi:SQLite:dbname=:memory:', '', '', { RaiseError => 1 });
$dbh->do('create table t (n integer)');
$dbh->do('insert into t values (?)', undef, $_) for 1 .. 4;
print $dbh->selectrow_array('select sum(n) from t'), "\n";
