# A packed snapwick written by hand (records, archive and trailer put
# together by the test helper, not by packing mode) run where no interpreter
# is installed, with a stand-in capture program.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir source_dir scratch_dir slurp spit run);
use MoxPayload qw(write_packed);

# Archive name => file for every module and native library that loading
# the given modules pulls in, from this interpreter's own library.
sub loaded_files {
    my (@modules) = @_;
    my $probe = 'print "$_\t$INC{$_}\n" for grep { !ref $INC{$_} } keys %INC;'
        . 'for (@DynaLoader::dl_shared_objects) { m{/(auto/.*)} and print "$1\t$_\n" }';
    my $out = run(['perl', '-I' . source_dir() . '/lib', map({ "-M$_" } @modules), '-e', $probe])->{out};
    return { map { split /\t/ } split /\n/, $out };
}

# The runtime's modules, as packing carries them.
use lib source_dir() . '/lib';
use MOX::Tool ();
my %boot = %{ loaded_files(MOX::Tool::runtime_modules()) };
my %app = %{ loaded_files(qw(Getopt::Long File::Basename File::Copy constant Net::FTP Net::FTP::I
    Net::FTP::A Net::FTP::E Net::FTP::L Net::FTP::dataconn)) };
delete @app{ keys %boot };

my $dir = scratch_dir();
my $exe = "$dir/snapwick";
write_packed($exe,
    records => [map { [$_, slurp($boot{$_})] } sort keys %boot],
    archive => {
        'lib/' => '', 'script/' => '', MANIFEST => '<<placeholder>>', 'META.yml' => '<<placeholder>>',
        'script/main.pl'     => slurp(source_dir() . '/app/script/main.pl'),
        'script/snapwick.pl' => slurp(source_dir() . '/app/script/snapwick.pl'),
        map { ("lib/$_" => slurp($app{$_})) } keys %app,
    });

my $fake = "$FindBin::Bin/fixtures/fake-capture";
mkdir "$dir/tmp";
mkdir "$dir/arch";
sub packed {
    my ($args, %env) = @_;
    return run([source_dir() . '/tools/no-perl-sandbox', $exe, @$args], cwd => $dir,
               env => { TMPDIR => "$dir/tmp", SANDBOX_BIND => $FindBin::Bin, PERL5LIB => undef, %env });
}

my $r = packed(['-help']);
is $r->{status}, 1, '-help: status 1' or diag $r->{err};
like $r->{out}, qr/^\nusage:\n        snapwick /, '-help: usage text';

# The stand-in is a perl script, so in the sandbox the mox tool (records, no
# archive) runs it.
my $mox = build_dir() . '/mox';
spit("$dir/capture", "#!/bin/sh\nexec $mox $fake \"\$@\"\n", 0755);
spit("$dir/snapwick.cfg", "archivedir: arch\noutput: shot\n");
$r = packed(['-iview', "$dir/capture"], CAPTURE_LOG => "$dir/log");
is $r->{status}, 0, 'a capture cycle' or diag $r->{err};
ok -s "$dir/arch/shot.jpg", 'the capture is archived';
like slurp("$dir/log"), qr{^/capture=0\n.*^/convert=shot\.jpg\n}ms, 'the capture program was called';

$r = packed(['-iview', "$dir/capture"], CAPTURE_WRITE => 0);
is $r->{status}, 3, 'no capture written: status 3';
like $r->{err}, qr/did not write shot\.jpg/, 'its message';

done_testing;
