package MoxPayload;
# Writes packed executables for the tests: a loader file, file records, an
# optional ZIP archive at absolute offsets, and the trailer. It writes what
# the tests need to set up, including broken layouts, and nothing more.
use strict;
use warnings;
use Exporter 'import';
use Archive::Zip qw(:ERROR_CODES);
use TestKit qw(build_dir source_dir slurp run);
use lib source_dir() . '/lib';
use MOX::Payload;

our @EXPORT_OK = qw(write_packed record zip_of bare_loader run_packed inspect boot_records);

sub bare_loader { build_dir() . '/myldr/mox-loader' }

# One file record as packing writes it; crc => 0 writes it stored, with no
# CRC prefix in its name.
sub record {
    my ($name, $content, %opt) = @_;
    return MOX::Payload::record($name, $content) unless exists $opt{crc} && !$opt{crc};
    return MOX::Payload::stored_record($name, $content);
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
    my $size = length $bytes;
    my ($from, $end) = MOX::Payload::locate(substr($bytes, -$MOX::Payload::TRAILER_SIZE), $size);
    my (undef, @fields) = MOX::Payload::records(sub { substr($bytes, $_[0], $_[1]) }, $from, $end);
    my @records;
    while (@fields) {
        my ($name, undef, $at, $stored, $length, $deflated) = splice @fields, 0, 6;
        my $content = substr($bytes, $at, $stored);
        push @records, [$name, $deflated ? MOX::Payload::inflate($content, $length) : $content];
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
    print $out MOX::Payload::trailer($n);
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
# [{offset, name, crc, size, stored, deflated}], members => [names], slots => [{offset, value}],
# local_headers => [offsets], central_directory => [offset, length]}.
sub inspect {
    my ($file) = @_;
    my $r = run([source_dir() . '/tools/mox-inspect', $file]);
    my %view = (ok => $r->{status} == 0, err => $r->{err}, records => [], members => [], slots => [],
                local_headers => []);
    for (split /\n/, $r->{out}) {
        if (/^(data_pos|start_pos): (\d+)/) { $view{$1} = $2 }
        elsif (/^record at (\d+): (.*) crc (\S+) size (\d+)(?: deflated to (\d+))?/) {
            push @{ $view{records} }, { offset => $1, name => $2, crc => $3, size => $4,
                                        stored => defined $5 ? $5 : $4, deflated => defined $5 };
        }
        elsif (/^member: (.*) \(/) { push @{ $view{members} }, $1 }
        elsif (/^local header at (\d+)/) { push @{ $view{local_headers} }, $1 }
        elsif (/^central directory at (\d+): (\d+) bytes/) { $view{central_directory} = [$1, $2] }
        elsif (/^slot at (\d+): (?:"(.*)"|unfilled)/) { push @{ $view{slots} }, { offset => $1, value => $2 } }
    }
    return \%view;
}

1;
