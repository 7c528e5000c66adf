package MoxPayload;
# Writes packed executables for the tests: a loader file, file records, an
# optional ZIP archive at absolute offsets, and the trailer. It writes what
# the tests need to set up, including broken layouts, and nothing more.
use strict;
use warnings;
use Exporter 'import';
use Archive::Zip qw(:ERROR_CODES);
use Compress::Zlib qw(crc32);
use TestKit qw(build_dir source_dir slurp run);

our @EXPORT_OK = qw(write_packed record zip_of bare_loader run_packed inspect boot_records);

sub bare_loader { build_dir() . '/myldr/mox-loader' }

# One file record; crc => 0 leaves the CRC prefix out of the name.
sub record {
    my ($name, $content, %opt) = @_;
    my $full = (exists $opt{crc} && !$opt{crc}) ? $name : sprintf('%08x/%s', crc32($content), $name);
    return 'FILE' . pack('N', length $full) . $full . pack('N', length $content) . $content;
}

# An Archive::Zip object from { member => content }; names ending in "/"
# become directories.
sub zip_of {
    my ($members) = @_;
    my $zip = Archive::Zip->new;
    for my $name (sort keys %$members) {
        if ($name =~ m{/\z}) { $zip->addDirectory($name) }
        else {
            my $m = $zip->addString($members->{$name}, $name);
            $m->desiredCompressionMethod(Archive::Zip::COMPRESSION_DEFLATED());
            $m->unixFileAttributes(0644);
        }
    }
    return $zip;
}

# The module records of the built mox tool, [[name, content]...]: what a
# packed application carries for its start-up (it takes no module from
# PERL5LIB).
my $boot_records;
sub boot_records {
    return $boot_records if $boot_records;
    my $bytes = slurp(build_dir() . '/mox');
    my $n = unpack 'N', substr($bytes, -12, 4);
    my $pos = length($bytes) - 12 - $n;
    my @records;
    while (substr($bytes, $pos, 4) eq 'FILE') {
        my $len = unpack 'N', substr($bytes, $pos + 4, 4);
        my $name = substr($bytes, $pos + 8, $len);
        my $size = unpack 'N', substr($bytes, $pos + 8 + $len, 4);
        push @records, [substr($name, 9), substr($bytes, $pos + 12 + $len, $size)];
        $pos += 12 + $len + $size;
    }
    return $boot_records = \@records;
}

# write_packed(path, loader => file, junk => bytes, records => [[name, content, %opt]],
#              archive => {member => content} | Archive::Zip, length => N)
# The archive's offsets count from the start of the whole file. Returns the
# layout: {data_pos, start_pos, size}.
sub write_packed {
    my ($path, %opt) = @_;
    my $loader = slurp($opt{loader} || bare_loader()) . (defined $opt{junk} ? $opt{junk} : '');
    open my $out, '+>', $path or die "$path: $!";
    binmode $out;
    print $out $loader;
    my %layout = (data_pos => length $loader);
    # An archive without records of its own gets the tool's start-up records.
    my $records = $opt{records} || ($opt{archive} ? boot_records() : []);
    print $out record(@$_) for @$records;
    if (my $archive = $opt{archive}) {
        my $zip = ref $archive eq 'HASH' ? zip_of($archive) : $archive;
        $layout{start_pos} = tell $out;
        $zip->writeToFileHandle($out, 1) == AZ_OK or die "cannot write the archive";
    }
    my $n = defined $opt{length} ? $opt{length} : tell($out) - length $loader;
    print $out pack('N', $n), "\nMOX.pm\n";
    $layout{size} = tell $out;
    close $out or die "$path: $!";
    chmod 0755, $path;
    return \%layout;
}

# Runs a packed file as a new user would, with TMPDIR as the base directory
# and the protocol variables cleared; the bootstrap's modules come from the
# source tree unless the file carries them. env => {...} adds or removes.
sub run_packed {
    my ($exe, $args, %opt) = @_;
    my %env = (TMPDIR => $opt{tmpdir}, PERL5LIB => source_dir() . '/lib',
               map { $_ => undef } grep { /^MOX_/ } keys %ENV);
    %env = (%env, %{ $opt{env} || {} });
    return run([$exe, @$args], env => \%env, cwd => $opt{cwd}, stdin => $opt{stdin});
}

# The inspector's view of a file: {ok, err, data_pos, start_pos, records =>
# [{offset, name, crc, size}], members => [names], slots => [{offset, value}],
# local_headers => [offsets], central_directory => [offset, length]}.
sub inspect {
    my ($file) = @_;
    my $r = run([source_dir() . '/tools/mox-inspect', $file]);
    my %view = (ok => $r->{status} == 0, err => $r->{err}, records => [], members => [], slots => [],
                local_headers => []);
    for (split /\n/, $r->{out}) {
        if (/^(data_pos|start_pos): (\d+)/) { $view{$1} = $2 }
        elsif (/^record at (\d+): (.*) crc (\S+) size (\d+)/) {
            push @{ $view{records} }, { offset => $1, name => $2, crc => $3, size => $4 };
        }
        elsif (/^member: (.*) \(/) { push @{ $view{members} }, $1 }
        elsif (/^local header at (\d+)/) { push @{ $view{local_headers} }, $1 }
        elsif (/^central directory at (\d+): (\d+) bytes/) { $view{central_directory} = [$1, $2] }
        elsif (/^slot at (\d+): (?:"(.*)"|unfilled)/) { push @{ $view{slots} }, { offset => $1, value => $2 } }
    }
    return \%view;
}

1;
