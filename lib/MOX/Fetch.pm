package MOX::Fetch;
# Archives and distributions named by address: fetched by https (with
# certificate checks) or file: only, into a private cache directory.
use strict;

# Addresses are fetched by https (certificates checked) and file: only.
sub check_url {
    my ($url) = @_;
    my ($scheme) = $url =~ m{^(\w+)://};
    die "Refusing to fetch $url: only https and file addresses are allowed\n"
        unless defined $scheme && (lc $scheme eq 'https' || lc $scheme eq 'file');
}

# Mirrors an address to a path with certificate checks, following no
# redirect to another scheme than https or file; the status code.
sub mirror {
    my ($url, $path) = @_;
    check_url($url);
    require LWP::Simple;
    my $ua = $LWP::Simple::ua;
    $ua->ssl_opts(verify_hostname => 1) if $ua->can('ssl_opts');
    $ua->protocols_allowed(['https', 'file']);
    return LWP::Simple::mirror($url, $path);
}

our %url_copy;
sub fetch_url {
    my ($url, $file) = @_;
    check_url($url);
    $url .= 'pm=' . (defined $file ? $file : '') if $url =~ /[?&;]/;
    # Archives in the cache are run: it must be a private directory of this
    # user, or the per-user one in the system's temporary directory is used.
    require File::Spec;
    require MOX::Cache;
    my $cache = defined $ENV{MOX_CACHE} ? $ENV{MOX_CACHE} : ($ENV{MOX_CACHE} = '_mox');
    unless (eval { MOX::Cache::private_dir($cache) }) {
        $ENV{MOX_CACHE} = $cache = File::Spec->catdir(File::Spec->tmpdir, "mox-$>");
        eval { MOX::Cache::private_dir($cache) } or return;
    }
    (my $local = $url) =~ s/([^\w.])/sprintf '%%%02X', ord $1/ge;
    my $path = File::Spec->catfile($cache, $local);
    mirror($url, $path);
    return unless -e $path;
    $url_copy{$url} = $path;
    return $path;
}

1;
