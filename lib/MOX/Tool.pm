package MOX::Tool;
# The packaging tool's own commands: writing a packed executable from the
# running file's loader, its records and an archive, and the distribution
# commands. The bootstrap loads this only when it runs as the tool, so a
# packed application never compiles it.
use strict;
no strict 'refs';
use MOX ();    # its import would run the archive beside the running file
use MOX::Payload;

# What the bootstrap hands over for packing: the running file and its
# payload, the options, and its routines for messages and record contents.
my ($progname, $fh, $data_pos, $has_archive, $out, $bundle, $outs, $record_bytes);

sub on { MOX::Program::on(@_) }

# The switches of PERL5OPT that the tool honours, as perl would.
sub apply_perl5opt {
    my ($value) = @_;
    for my $switch (split ' ', $value) {
        if    ($switch =~ /\A-?I(.+)\z/s)  { unshift @INC, $1 }
        elsif ($switch =~ /\A-?([Mm])(.+)\z/s) {
            my ($import, $module) = ($1, $2);
            my ($name, $args) = split /=/, $module, 2;
            eval "package main; use $name" . (defined $args ? " split(/,/, q\0$args\0)" : $import eq 'm' ? ' ()' : '')
                . "; 1" or die $@;
        }
        elsif ($switch =~ /\A-?w\z/) { $^W = 1 }
    }
}

sub init_inc {
    require Config;
    push @INC, grep { defined } map { $Config::Config{$_} }
        qw(archlibexp privlibexp sitearchexp sitelibexp vendorarchexp vendorlibexp);
}

# The modules of the runtime that a packed application loads at start-up
# or later (lazily), and the tool's own on top of them.
my @runtime_modules = qw(
    lib DynaLoader integer strict warnings vars Carp Carp::Heavy Exporter::Heavy Exporter Fcntl Cwd File::Spec
    XSLoader Config IO::Handle IO::File Errno File::Glob MOX MOX::Program MOX::Archives MOX::Heavy MOX::Heavy::Libraries MOX::Switches
    MOX::Zip MOX::Zip::Member MOX::Cache MOX::Usage MOX::AsPerl MOX::Payload MOX::NewFile MOX::Boot::Writing
    MOX::Boot::Plain MOX::Boot::Tool MOX::Version);
my @tool_modules = qw(File::Temp Compress::Zlib Archive::Zip MOX::Fetch MOX::Tool MOX::Dist MOX::Filter::PodStrip
    MOX::Collect::Shlib Config_heavy.pl);

sub runtime_modules { @runtime_modules }

sub module_file { my ($name) = @_; $name =~ /\.pl\z/ ? $name : ($name =~ s{::}{/}gr) . '.pm' }

sub require_modules { require $_ for map { module_file($_) } @runtime_modules, @tool_modules }

# The files that the given modules load, as %INC names them: what a fresh
# start of this tool has loaded after running a program that requires
# them (this process has the tool's modules too). The caller's PERL5OPT
# stays out of it. Undef where the running file has an archive of its own
# (it would run that instead).
sub closure_of {
    my @modules = @_;
    return undef if $has_archive;
    require File::Temp;
    my ($script, $path) = File::Temp::tempfile(SUFFIX => '.pl', UNLINK => 1, TMPDIR => 1);
    print $script 'require $_ for @ARGV; print map { "$_\0" } keys %INC;';
    close $script or die "Cannot write $path: $!\n";
    delete local $ENV{PERL5OPT};
    open my $from, '-|', $progname, $path, map { module_file($_) } @modules or die "Cannot run $progname: $!\n";
    binmode $from;
    my $names = do { local $/; <$from> };
    my %loaded = map { $_ => 1 } grep { $_ ne $path } split /\0/, $names;
    # A run that ended well without naming them all did not run the script.
    close $from && !grep { !$loaded{ module_file($_) } } @modules
        or die "$progname could not list the runtime's modules\n";
    return \%loaded;
}

sub run_dist_command {
    my ($command) = @_;
    delete $ENV{MOX_TEMP};
    init_inc();
    require MOX::Dist;
    my $sub = \&{"MOX::Dist::$command"};
    my @results = @ARGV ? map { scalar $sub->($_) } @ARGV : (scalar $sub->());
    # A signature that does not verify must not look like success.
    exit($command eq 'verify_mox' && grep({ !$_ } @results) ? 1 : 0);
}

# The "mox:" section of an archive's META.yml: key => value.
sub packing_settings {
    my ($zip) = @_;
    my $meta = $zip && $zip->memberNamed('META.yml') && $zip->contents('META.yml');
    return () unless defined $meta && length $meta;
    $meta =~ s/\A.*^mox:\r?\n//ms or return ();
    $meta =~ s/^\S.*\z//ms;
    my %settings;
    $settings{$1} = $2 while $meta =~ /^  ([^:\n]+): ([^\r\n]+)/mg;
    return %settings;
}

# A quoted value's text with its escapes resolved (nothing interpolated);
# anything else that starts with a quote gives the empty value.
sub unquote {
    my ($value) = @_;
    if ($value =~ /\A'((?:[^'\\]|\\.)*)'\s*\z/s) {
        (my $v = $1) =~ s/\\([\\'])/$1/g;
        return $v;
    }
    if ($value =~ /\A"((?:[^"\\]|\\.)*)"\s*\z/s) {
        my %esc = (n => "\n", t => "\t", r => "\r", f => "\f", b => "\b", a => "\a", e => "\e");
        (my $v = $1) =~ s{\\(?:x\{([0-9A-Fa-f]*)\}|x([0-9A-Fa-f]{0,2})|([0-7]{1,3})|c(.)|(.))}{
            defined $1 ? chr(hex $1) : defined $2 ? chr(hex $2) : defined $3 ? chr(oct $3)
          : defined $4 ? chr(ord(uc $4) ^ 64) : exists $esc{$5} ? $esc{$5} : $5
        }ges;
        return $v;
    }
    return $value =~ /\A['"]/ ? '' : $value;
}

# Fills every patch slot of a setting that is on in the loader text; a
# value that is no setting, or does not fit its slot, is refused before
# anything is written.
sub fill_slots {
    my ($loader, %settings) = @_;
    for my $key (sort keys %settings) {
        my $marker = MOX::Payload::slot_marker($key);
        next unless index($$loader, $marker) >= 0;
        my $value = unquote($settings{$key});
        next unless on($value, "META.yml's mox: $key");
        $$loader =~ s{\Q$marker\E( +)}{
            MOX::Payload::filled_slot($key, $value, length($marker) + length $1)
                // die "The value of $key does not fit its slot: at most " . (length($1) - length("MOX_" . uc($key) . "=")) . " characters\n"
        }ge;
    }
}

sub search_directories {
    require Config;
    my @dirs = grep { !/BSDPAN/ && !ref } @INC;
    @dirs = grep { $_ ne $Config::Config{archlibexp} && $_ ne $Config::Config{privlibexp} } @dirs
        if $bundle eq 'site';
    my $i = 0;
    my %order = map { $_ => $i++ } @dirs;
    @dirs = sort { length $b <=> length $a || $order{$a} <=> $order{$b} } @dirs;
    return @dirs;
}

# The archive name and source (a path or a module cache entry) of a
# candidate file, or nothing.
sub record_source {
    my ($candidate, @dirs) = @_;
    for my $dir (@dirs) {
        return ($MOX::Heavy::FullCache{$candidate}, $candidate) if exists $MOX::Heavy::FullCache{$candidate};
        return ($1, $candidate) if $candidate =~ m{\A\Q$dir\E/(.*[^cC])\z}si;
        if ($candidate =~ m{\A/loader/[^/]+/(.*[^cC])\z}s) {
            my $rest = $1;
            return ($rest, $MOX::Heavy::ModuleCache{$rest}) if $MOX::Heavy::ModuleCache{$rest};
            return ($rest, "$dir/$rest") if -f "$dir/$rest";
        }
    }
    return;
}

my $own_library_directories = <<'CODE';

if (defined $MOX::mox_temp && -d "$MOX::mox_temp/inc/lib") {
    my $config = tied %Config;
    $config->{$_} = "$MOX::mox_temp/inc/lib" for map { ($_, "${_}exp") } qw(privlib archlib sitelib sitearch vendorlib vendorarch);
}
1;
CODE

sub record_content {
    my ($name, $source) = @_;
    return $record_bytes->($source) if ref $source;
    open my $in, '<', $source or die "Can't open $source: $!";
    binmode $in;
    my $content = do { local $/; <$in> };
    $content = '' unless defined $content;
    if (!on($ENV{MOX_VERBATIM}, 'MOX_VERBATIM') && $name =~ /\.(?:pm|ix|al|pl)\z/i) {
        require MOX::Filter::PodStrip;
        # Messages name the module by its archive name, not a path of the
        # machine that packed it.
        MOX::Filter::PodStrip->new->apply(\$content, $name);
    }
    if (lc $name eq 'xsloader.pm') {
        # XSLoader asks the host (or without one MOX::Heavy) first, which
        # loads the payload's and the archives' libraries; anything else goes
        # to DynaLoader, whose bootstrap goes through MOX::Heavy too.
        $content =~ s/^(\s*goto &\$boots if defined &\$boots;\n)/$1    goto &Internals::MOX::XS_LOAD if defined &Internals::MOX::CACHED_LIBRARY \&\& defined Internals::MOX::CACHED_LIBRARY(\$module);\n    goto &MOX::Heavy::xs_load if eval { require MOX::Heavy; 1 };\n/m;
        $content =~ s/goto +retry +unless +[^\n]*/goto retry;/
            or $content =~ s/^(\s*goto \\&XSLoader::bootstrap_inherit) if not -f \$file[^\n]*;/$1;/m;
    }
    if (lc $name eq 'config.pm') {
        # A packed program's library directories are its own tree in the
        # private directory, where modules that read files beside them
        # (diagnostics, Pod::Perldoc) find what was carried; the bare tool,
        # which has no tree, keeps the machine's.
        $content =~ s/^(?=__END__$)|\z/$own_library_directories/m;
    }
    if (lc $name eq 'dynaloader.pm') {
        # Hooked by MOX::Heavy as soon as it is loaded.
        $content =~ s/^(?=__END__$)|\z/\nMOX::Heavy::init_dynaloader() if eval { require MOX::Heavy; 1 };\n1;\n/m;
    }
    return $content;
}

# An application's records are the runtime's modules and those of the
# tool's that its archive carries (records are found and loaded faster),
# and all of the tool's when the archive carries our tool modules (it packs
# itself); the bare tool keeps all of its own.
sub keep_what_the_application_runs {
    my ($zip, $source) = @_;
    my $uses_tool = grep { $zip->memberNamed('lib/' . module_file($_)) } qw(MOX::Tool MOX::Dist);
    my $kept = closure_of(@runtime_modules, $uses_tool ? @tool_modules : ()) or return;
    for my $name (keys %$source) {
        # A native library or autoloaded file goes with its module.
        (my $module = $name) =~ s{\Aauto/(.+)/[^/]+\z}{$1.pm};
        delete $source->{$name} unless $kept->{$module} || $zip->memberNamed("lib/$module");
    }
}

# A file is stored once: the archive's copy of a record goes when it holds
# the same (the record is found first).
sub drop_archive_copy {
    my ($zip, $member_name, $content) = @_;
    my $member = $zip->memberNamed($member_name) or return;
    my ($archived, $status) = $member->contents;
    return unless $status == Archive::Zip::AZ_OK();
    # The records' copies carry line directives in place of documentation.
    my $without_lines = sub { (my $text = $_[0]) =~ s/^(?:#line \d+(?: "[^"\n]*")?)?(?:\n|\z)//mg; $text };
    $zip->removeMember($member) if $without_lines->($archived) eq $without_lines->($content);
}

sub write_records {
    my ($output, $zip) = @_;
    require MOX::Heavy;
    MOX::Heavy::init_dynaloader();
    init_inc();
    require_modules();
    my @dirs = search_directories();
    # This interpreter names compiled files in "_<" entries but native
    # libraries only in DynaLoader's list of loaded objects.
    my %candidates = map { $_ => 1 } (map { substr($_, 2) } grep { /^_</ } keys %main::), values %INC,
        @DynaLoader::dl_shared_objects;
    my (%source, %written, @native);
    require Config;
    for my $candidate (sort grep { defined && !ref } keys %candidates) {
        my ($name, $source) = record_source($candidate, @dirs) or next;
        next if !defined $name || exists $source{$name};
        next if !ref $source && $source =~ /\Q$Config::Config{lib_ext}\E\z/;
        $source{$name} = $source;
    }
    keep_what_the_application_runs($zip, \%source) if $zip;
    # Written in the order of their names, which (unlike the candidates'
    # paths in a private directory) is the same at every packing.
    for my $name (sort keys %source) {
        my $source = $source{$name};
        $written{$name} = 1;
        $outs->(qq{Packing "} . (ref $source ? $name : $source) . qq{"...});
        my $content = record_content($name, $source);
        write_record($output, $name, $content);
        drop_archive_copy($zip, "lib/$name", $content) if $zip;
        push @native, $source if !ref $source && $name =~ /\.\Q$Config::Config{dlext}\E\z/;
    }
    # Shared libraries the native records need beyond the C library, under
    # their sonames: start-up writes them before it loads a native record.
    require MOX::Collect::Shlib;
    my $needed = MOX::Collect::Shlib::closure(@native);
    for my $soname (sort keys %$needed) {
        next if $written{"shlib/$soname"}++;
        $outs->(qq{Packing "$needed->{$soname}"...});
        open my $in, '<', $needed->{$soname} or die "Can't open $needed->{$soname}: $!";
        binmode $in;
        my $content = do { local $/; <$in> };
        write_record($output, "shlib/$soname", $content);
        drop_archive_copy($zip, "shlib/$soname", $content) if $zip;
    }
}

sub write_record {
    my ($output, $name, $content) = @_;
    $outs->(qq{Written as "$name"});
    # Every start reads DynaLoader's record (does it hook itself?): inflating
    # it each time would cost more than it saves.
    print $output MOX::Payload::record($name, $content, $name eq 'DynaLoader.pm');
}

# Modules traced with another perl than the one whose library this file
# carries would not load in the packed file (a native part checks the
# interpreter's API version as it loads): refused, naming both. The perl
# that traced them is what mox-pack says in MOX_PACK_PERL ("VERSION
# ARCHNAME"), and the version each native member was built for.
sub refuse_other_perl {
    my ($zip) = @_;
    require Config;
    my ($version, $arch) = @Config::Config{qw(api_versionstring archname)};
    my @other;
    my $told = $ENV{MOX_PACK_PERL};
    if (defined $told && length $told && $told ne "$version $arch") {
        my ($v, $a) = split ' ', $told, 2;
        push @other, "the modules were traced with perl $v (" . ($a // '?') . ')';
    }
    for my $member ($zip->membersMatching(qr/\.\Q$Config::Config{dlext}\E\z/)) {
        my $content = $member->contents;
        next unless defined $content && $content =~ /\0v(5\.\d+\.\d+)\0/ && $1 ne $version;
        push @other, $member->fileName . " was built for perl $1";
        last;
    }
    return unless @other;
    die "Cannot pack: " . join('; ', @other) . ", but this mox carries the library of perl $version ($arch):"
      . " their native parts would not load. Pack with the perl whose library mox carries, or with a mox built"
      . " for the other perl.\n";
}

# An output that is an input (the archive or the running file, by any name
# or link) would replace it: refused before anything is written.
sub refuse_output_among_inputs {
    my ($output, @inputs) = @_;
    my @out = stat $output or return;
    for my $input (@inputs) {
        my @in = stat $input or next;
        die "$output would replace the input $input (the same file); write the output elsewhere\n" if "@in[0, 1]" eq "@out[0, 1]";
    }
}

sub pack_executable {
    my %args = @_;
    ($progname, $fh, $data_pos, $has_archive, $out, $bundle, $outs, $record_bytes) =
        @args{qw(progname handle payload_at has_archive out bundle outs record_bytes)};
    require IO::File;
    require Archive::Zip;
    my $input = shift @ARGV;
    my $zip;
    if (defined $input) {
        Archive::Zip::setErrorHandler(sub { });
        $zip = Archive::Zip->new;
        $zip = undef unless $zip->read($input) == Archive::Zip::AZ_OK();
        Archive::Zip::setErrorHandler();
        open my $in, '<', $input or die "$!: $input";
        binmode $in;
        read($in, my $magic, 4);
        die "$input is not a MOX file" unless defined $magic && $magic eq "PK\003\004";
        refuse_other_perl($zip) if $zip;
    }
    unless ($fh) {    # the tool without a payload
        open $fh, '<', $progname or die "$!: $progname";
        binmode $fh;
    }
    refuse_output_among_inputs($out, grep { defined } $input, $progname);
    seek $fh, 0, 0;
    my $loader = '';
    read($fh, $loader, defined $data_pos ? $data_pos : -s $fh);
    if (!on($ENV{MOX_VERBATIM}, 'MOX_VERBATIM') && $loader =~ /\A(?:#!|\@rem)/) {
        require MOX::Filter::PodStrip;
        MOX::Filter::PodStrip->new->apply(\$loader, $0);
    }
    fill_slots(\$loader, packing_settings($zip));

    # After a failure no half-written file stands under the output's name.
    require MOX::NewFile;
    MOX::NewFile::write_output($out, 0755, sub {
        my ($output) = @_;
        print $output $loader;
        write_records($output, $zip) if $bundle;
        $zip->writeToFileHandle($output) == Archive::Zip::AZ_OK() or die "Cannot write the archive\n"
            if $zip;
        print $output MOX::Payload::trailer($output->tell - length $loader);
    });
    exit 0;
}

1;
