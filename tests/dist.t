# Binary module distributions through the mox tool: building one from a real
# module, installing into a private root, uninstalling, signing, verifying,
# and fetching by address.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use TestKit qw(build_dir scratch_dir slurp spit run);
use MoxPayload qw(zip_of);
use Archive::Zip qw(:ERROR_CODES);
use Config;
use File::Copy ();
use File::Find;
use Cwd ();

my $mox = build_dir() . '/mox';
my $suffix = "$Config{archname}-$Config{version}.mox";
my $dist_name = "Foo-Bar-1.0-$suffix";
my $work = scratch_dir();
my $root = "$work/root";
my $gnupg = "$work/gnupg";
my %env = (TMPDIR => "$work/tmp", PERL5LIB => undef, PERL_INSTALL_ROOT => $root, GNUPGHOME => $gnupg,
           MOX_TEMP => undef, HOME => $work);
mkdir "$work/tmp";

sub mox { my ($cwd, @args) = @_; run([$mox, @args], cwd => $cwd, env => \%env) }
sub module_copy {
    my $dir = scratch_dir();
    system('cp', '-R', "$FindBin::Bin/fixtures/Foo-Bar/.", $dir) == 0 or die;
    return $dir;
}
sub members { my $z = Archive::Zip->new($_[0]) or die; [sort map { $_->fileName } $z->members] }
sub member  { my $z = Archive::Zip->new($_[0]) or die; scalar $z->contents($_[1]) }
sub files_below {
    my ($d) = @_;
    my @f;
    find({ no_chdir => 1, wanted => sub { push @f, $File::Find::name if -f } }, $d) if -d $d;
    return [sort @f];
}

my $module = module_copy();
my $built;
subtest '-p builds a distribution from the module directory' => sub {
    my $r = mox($module, '-p');
    is $r->{status}, 0, 'status' or diag $r->{err};
    $built = "$module/$dist_name";
    ok -f $built, "wrote $dist_name" or diag $r->{out};
    like $r->{out}, qr/^Successfully created binary distribution '\Q$dist_name\E'\.\nIts contents are accessible in compliant browsers as:\n    jar:file:\/\/\Q$built\E!\/MANIFEST\n\z/m,
        'the closing message';
    my @manifest = split /\n/, member($built, 'MANIFEST'), -1;
    is $manifest[0], '    <!-- accessible as jar:file:///NAME.mox!/MANIFEST in compliant browsers -->', 'header line';
    like $manifest[-1], qr/^    # <html><body onload=".*META\.yml.*">$/, 'last line: the page for browsers';
    my @files = @manifest[1 .. $#manifest - 1];
    is_deeply \@files, [sort @files], 'file lines sorted';
    ok((grep { $_ eq 'MANIFEST' } @files) && (grep { $_ eq 'META.yml' } @files), 'MANIFEST and META.yml listed');
    ok((grep { $_ eq 'lib/Foo/Bar.pm' } @files) && (grep { $_ eq 'script/foo-bar' } @files), 'module and script listed');
    is_deeply [grep { !m{/\z} } @{ members($built) }], [sort @files], 'the archive holds exactly the listed files';
    (my $meta = slurp("$module/META.yml")) =~ s/^distribution_type:.*$/distribution_type: mox/m;
    is member($built, 'META.yml'), $meta, "META.yml: the module's own, with distribution_type: mox";
    ok !-e "$module/blib/MANIFEST" && !-e "$module/blib/META.yml", 'the build tree keeps neither file';
};

subtest '-p with a directory argument' => sub {
    my $other = module_copy();
    my $start = scratch_dir();
    my $r = mox($start, '-p', $other);
    is $r->{status}, 0, 'status' or diag $r->{err};
    ok -f "$start/$dist_name", 'the file is where the command started';
    ok !-e "$other/$dist_name", 'not in the module directory';
};

subtest 'no META.yml and no Makefile' => sub {
    my $bare = scratch_dir();
    mkdir "$bare/blib";
    mkdir "$bare/blib/lib";
    spit("$bare/blib/lib/Nameless.pm", "1;\n");
    my $r = mox($bare, '-p');
    my $file = "--$suffix";
    ok -f "$bare/$file", 'the name begins with two hyphens' or diag $r->{err};
    is member("$bare/$file", 'META.yml'), join('', map { "$_\n" } 'name: ', 'version: ', 'build_requires: {}',
        'conflicts: {}', "dist_name: $file", 'distribution_type: mox', 'dynamic_config: 0',
        "generated_by: 'MOX::Dist version 0.06'", 'license: unknown'), 'the generated nine-line META.yml';
};

my $sitelib = "$root$Config{installsitelib}";
subtest '-i and -u with a private installation root' => sub {
    my $dir = scratch_dir();
    File::Copy::copy($built, "$dir/$dist_name") or die;
    my $r = mox($dir, '-i', 'Foo-Bar-1.0');
    is $r->{status}, 0, 'installed' or diag $r->{err};
    ok -f "$sitelib/Foo/Bar.pm", 'the module is below the root';
    my $script = "$root$Config{installscript}/foo-bar";
    ok -f $script, 'the script too';
    like((split /\n/, slurp($script))[0], qr/^#!\S*perl/, 'its interpreter line fixed');
    is run(['perl', "-I$sitelib", '-MFoo::Bar', '-e', 'print Foo::Bar::greeting()'])->{out}, 'hello from Foo::Bar',
        'the module loads from there';
    my $packlist = "$root$Config{installsitearch}/auto/Foo/Bar/1.0/.packlist";
    ok -f $packlist, 'the packing list is named after the distribution' or diag explain files_below($root);
    my @installed = map { (split /\s/)[0] } split /\n/, slurp($packlist);
    ok scalar(@installed) >= 2, 'files recorded';
    spit("$sitelib/Unrelated.pm", "1;\n");
    $r = mox($dir, '-u', 'Foo-Bar-1.0');
    is $r->{status}, 0, 'uninstalled' or diag $r->{err};
    is_deeply [grep { -e } @installed, $packlist], [], 'every installed file removed';
    is_deeply files_below($root), ["$sitelib/Unrelated.pm"], 'nothing else removed';
    unlink "$sitelib/Unrelated.pm";
};

subtest 'packing lists: none is installed from a distribution; uninstall deletes only installed files' => sub {
    my $dir = scratch_dir();
    spit("$work/victim", "precious\n");
    my $zip = Archive::Zip->new;
    $zip->addString("package Listed; 1;\n", 'lib/Listed.pm');
    $zip->addString("$work/victim\n", 'arch/auto/Listed/.packlist');
    $zip->addString("name: Listed\n", 'META.yml');
    $zip->writeToFileNamed("$dir/listed.mox") == AZ_OK or die;
    my $r = mox($dir, '-i', 'listed.mox');
    like $r->{err}, qr{^Skipping arch/auto/Listed/\.packlist: packing lists are not installed}m, 'the member is refused';
    my ($packlist) = grep { m{/\.packlist\z} } @{ files_below($root) };
    ok $packlist, 'install wrote its own list' or return;
    open my $fh, '>>', $packlist or die;
    print $fh "$work/victim\n";    # as if another distribution's list had been merged in
    close $fh;
    $r = mox($dir, '-u', 'listed.mox');
    like $r->{err}, qr{^Not removing \Q$work\E/victim: it lies outside the installation directories}m, 'refused';
    is slurp("$work/victim"), "precious\n", 'the file outside the root stays';
    ok !-e "$sitelib/Listed.pm", 'the installed file is removed';

    # A line that starts with the root but leaves it through "..": refused,
    # and a reinstall does not keep it.
    spit("$dir/victim", "precious\n");
    mox($dir, '-i', 'listed.mox');
    my $escape = "$sitelib/" . join('/', ('..') x 20) . "$dir/victim";
    open $fh, '>>', $packlist or die;
    print $fh "$escape\n";
    close $fh;
    $r = mox($dir, '-i', 'listed.mox');
    like $r->{err}, qr{^Not listing \Q$escape\E: it lies outside}m, 'a reinstall drops the line';
    unlike slurp($packlist), qr{/\.\./}, 'the list no longer holds it';
    open $fh, '>>', $packlist or die;
    print $fh "$escape\n";
    close $fh;
    $r = mox($dir, '-u', 'listed.mox');
    like $r->{err}, qr{^Not removing \Q$escape\E: it lies outside}m, 'uninstall refuses it';
    is slurp("$dir/victim"), "precious\n", 'the file reached through ".." stays';
    ok !-e "$sitelib/Listed.pm", 'the installed file is removed';
};

subtest 'failures: a damaged distribution, a link in blib' => sub {
    my $dir = scratch_dir();
    my $zip = Archive::Zip->new;
    $zip->addString("package Cut; 1;\n" x 200, 'lib/Cut.pm')->desiredCompressionMethod(Archive::Zip::COMPRESSION_DEFLATED());
    $zip->addString("name: Cut\n", 'META.yml');
    $zip->writeToFileNamed("$dir/cut.mox") == AZ_OK or die;
    my $bytes = slurp("$dir/cut.mox");
    substr($bytes, 60, 8) = 'XXXXXXXX';    # inside the first member's data
    spit("$dir/cut.mox", $bytes);
    my @before = glob "$work/tmp/mox*";
    my $r = mox($dir, '-i', 'cut.mox');
    isnt $r->{status}, 0, 'a failed extraction fails the command';
    like $r->{err}, qr/^Cannot extract lib\/Cut\.pm from cut\.mox/m, 'with a message';
    is_deeply [glob "$work/tmp/mox*"], \@before, 'and leaves no temporary directory';
    my $module = module_copy();
    system('cd ' . quotemeta($module) . ' && perl Makefile.PL >/dev/null 2>&1 && make >/dev/null 2>&1');
    symlink "$work/victim", "$module/blib/lib/Linked.pm" or die;
    $r = mox($module, '-p');
    isnt $r->{status}, 0, '-p refuses a link in blib';
    like $r->{err}, qr{Refusing to pack \./lib/Linked\.pm: it is a symbolic link}, 'naming it';
};

subtest 'an https address that redirects to http is not followed' => sub {
    my $dir = scratch_dir();
    system('openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
           '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', "$dir/key.pem", '-out', "$dir/cert.pem") == 0
        or return fail('a test certificate');
    my $http = TestKit::free_port();
    my $port = TestKit::free_port();
    my $pid = fork // die;
    if (!$pid) {
        open STDERR, '>', '/dev/null';
        exec "$FindBin::Bin/fixtures/redirecting-https-server", "$dir/cert.pem", "$dir/key.pem", $port,
             "http://127.0.0.1:$http/$dist_name" or exit 127;
    }
    # An http server with the distribution: reached only if the redirect were followed.
    my $served = fork // die;
    if (!$served) {
        chdir $dir;
        File::Copy::copy($built, "$dir/$dist_name");
        open STDERR, '>', '/dev/null';
        exec '/usr/bin/python3', '-m', 'http.server', '--bind', '127.0.0.1', $http or exit 127;
    }
    sleep 1;
    my $r = run([$mox, '-i', "https://127.0.0.1:$port/$dist_name"], cwd => $dir,
                env => { %env, PERL_LWP_SSL_CA_FILE => "$dir/cert.pem", HTTPS_CA_FILE => "$dir/cert.pem" });
    kill 'TERM', $pid, $served;
    waitpid $_, 0 for $pid, $served;
    ok !-e "$sitelib/Foo/Bar.pm", 'nothing installed from the http address';
    like $r->{err}, qr/Error \d+: .*https:\/\/127\.0\.0\.1:$port/, 'the fetch failed with a message' or diag $r->{err};
};

subtest '-i picks the first archive, or installs each one named' => sub {
    my $dir = scratch_dir();
    File::Copy::copy($built, "$dir/a.mox") or die;
    zip_of({ MANIFEST => "lib/Baz.pm\n", 'META.yml' => "name: Baz\nversion: 2\n",
             'lib/Baz.pm' => "package Baz; 1;\n" })->writeToFileNamed("$dir/b.mox");
    my $r = mox($dir, '-i');
    is $r->{status}, 0, 'status' or diag $r->{err};
    ok -f "$sitelib/Foo/Bar.pm" && !-e "$sitelib/Baz.pm", 'no argument: a.mox only';
    $r = mox($dir, '-u', 'a.mox');
    ok !-e "$sitelib/Foo/Bar.pm", 'a.mox uninstalled';
    $r = mox($dir, '-i', 'a.mox', 'b.mox');
    ok -f "$sitelib/Foo/Bar.pm" && -f "$sitelib/Baz.pm", 'two arguments: both installed';
    mox($dir, '-u', 'a.mox', 'b.mox');
    ok !-e "$sitelib/Foo/Bar.pm" && !-e "$sitelib/Baz.pm", 'and both uninstalled';
};

subtest 'members that would land outside the distribution are refused' => sub {
    my $dir = scratch_dir();
    my $zip = Archive::Zip->new;
    $zip->addString("package Escape; 1;\n", '../../escape.pm');
    $zip->addString("package Kept; 1;\n", 'lib/Kept.pm');
    $zip->addString("name: Hostile\n", 'META.yml');
    # last: the archive library writes the member after a link member wrongly
    my $link = $zip->addString("$dir/victim", 'lib/Link.pm');
    $link->{externalFileAttributes} = 0120777 << 16;
    # Writing a link member makes the archive library leave a link in the
    # current directory; keep it in a scratch one.
    my $back = Cwd::getcwd();
    chdir scratch_dir() or die;
    $zip->writeToFileNamed("$dir/hostile.mox") == AZ_OK or die;
    chdir $back or die;
    my $r = mox($dir, '-i', 'hostile.mox');
    like $r->{err}, qr{^Skipping \.\./\.\./escape\.pm: it would be written outside}m, 'a ".." name: skipped with a message';
    like $r->{err}, qr{^Skipping lib/Link\.pm: }m, 'a symbolic link: skipped';
    ok -f "$sitelib/Kept.pm", "the other members install" or diag $r->{err};
    ok !-e "$sitelib/Link.pm" && !grep({ /escape\.pm\z/ } @{ files_below($work) }, @{ files_below('/tmp') }),
        'nothing of the refused members was written';
    mox($dir, '-u', 'hostile.mox');
    ok !-e "$sitelib/Kept.pm", 'uninstalled';
};

subtest '-s signs, -v verifies' => sub {
    mkdir $gnupg, 0700;
    my $key = run(['gpg', '--batch', '--passphrase', '', '--quick-gen-key', 'Mox Test <mox@example.org>',
                   'default', 'default', 'never'], env => \%env);
    is $key->{status}, 0, 'a throwaway key' or diag $key->{err};
    my $dir = scratch_dir();
    File::Copy::copy($built, "$dir/$dist_name") or die;
    my $r = mox($dir, '-s', $dist_name);
    is $r->{status}, 0, 'signed' or diag $r->{err};
    my @manifest = split /\n/, member("$dir/$dist_name", 'MANIFEST');
    is $manifest[1], 'SIGNATURE', 'SIGNATURE listed before the first file';
    like member("$dir/$dist_name", 'SIGNATURE'), qr/BEGIN PGP SIGNED MESSAGE/, 'the signature file';
    $r = mox($dir, '-v', $dist_name);
    is $r->{status}, 0, '-v: good' or diag "$r->{out}$r->{err}";
    $r = run([$mox, '-v', $dist_name], cwd => $dir, env => { %env, MODULE_SIGNATURE_VERBOSE => 1 });
    like $r->{out} . $r->{err}, qr/Signature verified OK/, "-v: says so at the signing library's verbosity";

    my $zip = Archive::Zip->new("$dir/$dist_name");
    $zip->contents('lib/Foo/Bar.pm', "package Foo::Bar; sub greeting { 'changed' } 1;\n");
    $zip->overwrite == AZ_OK or die;
    $r = mox($dir, '-v', $dist_name);
    isnt $r->{status}, 0, '-v after a change: failure status';
    like $r->{out} . $r->{err}, qr/MISMATCHED content/, '-v: reports the mismatch';

    # Signed with a key the verifier's keyring does not hold, and checked
    # where no OpenPGP program is: neither can be checked, so neither passes.
    my $other = "$work/gnupg-other";
    mkdir $other, 0700;
    run(['gpg', '--batch', '--passphrase', '', '--quick-gen-key', 'Other <other@example.org>',
         'default', 'default', 'never'], env => { %env, GNUPGHOME => $other });
    $r = run([$mox, '-s', $dist_name], cwd => $dir, env => { %env, GNUPGHOME => $other });
    is $r->{status}, 0, 'signed with the other key' or diag $r->{err};
    $r = mox($dir, '-v', $dist_name);
    isnt $r->{status}, 0, '-v with an unknown key: failure status';
    like $r->{err}, qr/Not verified: the signature cannot be checked/, '-v: says why';
    my $bin = scratch_dir();
    symlink $_, "$bin/" . (split m{/}, $_)[-1] for grep { -x } map { "/usr/bin/$_" } qw(perl make);
    $r = run([$mox, '-v', $dist_name], cwd => $dir, env => { %env, PATH => $bin });
    isnt $r->{status}, 0, '-v without gpg: failure status';
    like $r->{err}, qr/Not verified/, '-v without gpg: says why';
};

subtest 'addresses' => sub {
    my $dir = scratch_dir();
    my $r = mox($dir, '-i', "file://$built");
    is $r->{status}, 0, 'a file: address installs' or diag $r->{err};
    ok -f "$sitelib/Foo/Bar.pm", 'through the fetch path';
    my ($cache) = glob "$work/tmp/mox-$>";
    ok -d $cache, "the cache directory is the user's own";
    is((stat $cache)[2] & 0777, 0700, 'it is private');
    $r = mox($dir, '-u', "file://$built");
    ok !-e "$sitelib/Foo/Bar.pm", 'and uninstalls';
    my $mirror = "$work/mirror/modules/by-authors/id/M/MO/MOXTEST";
    system('mkdir', '-p', $mirror) == 0 or die;
    File::Copy::copy($built, "$mirror/Foo-Bar-1.0.mox") or die;
    $r = run([$mox, '-i', 'cpan://moxtest/Foo-Bar-1.0.mox'], cwd => $dir,
             env => { %env, MOX_CPAN_BASE => "file://$work/mirror" });
    ok -f "$sitelib/Foo/Bar.pm", "cpan:// reaches the author's directory below the base address" or diag $r->{err};
    run([$mox, '-u', 'cpan://moxtest/Foo-Bar-1.0.mox'], cwd => $dir,
        env => { %env, MOX_CPAN_BASE => "file://$work/mirror" });
    ok !-e "$sitelib/Foo/Bar.pm", 'and uninstalls from the cached copy';
    $r = mox($dir, '-i', 'http://127.0.0.1:1/Foo-Bar.mox');
    like $r->{err}, qr{^Refusing to fetch http://127\.0\.0\.1:1/Foo-Bar\.mox: only https and file addresses are allowed$}m,
        'http: refused';
    isnt $r->{status}, 0, 'with a failure status';
    $r = mox($dir, '-i', "file://$work/none.mox");
    like $r->{err}, qr{^Error 404: Not Found \(file://\Q$work\E/none\.mox\)$}m, 'a failed fetch';
};

done_testing;
