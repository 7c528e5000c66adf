package MOX::Collect::Scan;
# The source scan: the modules and files a Perl text names for loading, as
# far as they can be seen without running it.
use strict;
use warnings;
use Exporter 'import';

our @EXPORT_OK = qw(code_of references module_file file_module computed_loads literal_module_names paths_beside
                    path_loads with_constants);

my $name = qr/[A-Za-z_]\w*(?:::\w+)*/;
# What may follow a module name after use/no/require: a version, an import
# list, the end of the statement or of a block, or a logical operator.
my $after = qr/(?=\s*(?:;|\(|\)|\}|,|qw\b|q\b|['"]|v?\d|-|\+|=>|\z|(?:or|and|if|unless)\b))/;
my @loader_functions = qw(load load_class try_load_class load_optional_class load_first_existing_class
                          use_module require_module use_package_optimistically is_module_installed autoload);
my $loaders = join '|', @loader_functions;

# "Foo::Bar" <-> "Foo/Bar.pm"
sub module_file { (my $f = "$_[0].pm") =~ s{::}{/}g; $f }
sub file_module { my ($f) = @_; return unless $f =~ /\.pm\z/; $f =~ s/\.pm\z//; $f =~ s{/}{::}g; $f }

# The text the interpreter compiles: documentation blocks, whole-line
# comments and everything after __END__ or __DATA__ removed.
sub code_of {
    my ($text) = @_;
    return join "\n", (map { $_->[1] } code_lines($text)), '';
}

# The lines of a file's code with their numbers: up to __END__ or __DATA__,
# without documentation blocks and comment lines.
sub code_lines {
    my ($text) = @_;
    my (@lines, $pod);
    my $line_number = 0;
    for my $line (split /\n/, $text) {
        ++$line_number;
        last if !$pod && $line =~ /^__(?:END|DATA)__\s*$/;
        if ($pod) { $pod = 0 if $line =~ /^=cut\b/; next }
        if ($line =~ /^=[A-Za-z]/) { $pod = $line !~ /^=cut\b/; next }
        push @lines, [$line_number, $line] unless $line =~ /^\s*#/;
    }
    return @lines;
}

# The paths a source text builds from its own file's directory
# (dirname(__FILE__) . "/templates/x.mt", or File::Spec->catfile(
# dirname(__FILE__), 'templates', 'x.mt')), relative to it: a packed
# program finds there only what its archive carries beside it.
sub paths_beside {
    my ($text) = @_;
    my $literal = qr/(?:"[^"\$\@\n]*"|'[^'\n]*')/;
    my %paths;
    my $code = code_of($text);
    while ($code =~ /\bdirname\s*\(\s*__FILE__\s*\)((?:\s*[.,]\s*$literal)+)/g) {
        my $path = join '/', grep { length } map { s{\A/+|/+\z}{}gr } $1 =~ /["']([^"']*)["']/g;
        $paths{$path} = 1 if length $path;
    }
    return sort keys %paths;
}

# The files (relative names such as "Foo/Bar.pm") that a source text loads
# by a name written in it.
sub references {
    my ($text) = @_;
    my $code = code_of($text);
    my %files;
    my $add = sub {
        for my $m (@_) {
            next if !defined $m || $m =~ /^(?:v\d*|qw?|qq|__\w+__)\z/ || $m =~ /::\z/;
            $files{ module_file($m) } = 1;
        }
    };
    # use/no/require Module (also inside eval strings)
    $add->($1) while $code =~ /(?<![\w\$\@%&>:\-])(?:use|no|require)\s+($name)$after/g;
    $files{$1} = 1 while $code =~ /(?<![\w\$\@%&>:\-])(?:require|do)\s*\(?\s*['"](?!\.{0,2}\/)([\w\/.\-]+\.p[lm])['"]/g;
    # use parent / use base lists (not with -norequire)
    while ($code =~ /\buse\s+(?:parent|base)\s+([^;]*);/g) {
        my $list = $1;
        next if $list =~ /-norequire/;
        $add->(grep { /^$name\z/ } $list =~ /($name)/g) for 1;
    }
    # use if CONDITION, Module => ...
    $add->('if') if $code =~ /\buse\s+if\b/;
    $add->($1) while $code =~ /\buse\s+if\s+[^;]*?,\s*['"]?($name)['"]?\s*(?:=>|,|;|\))/g;
    # literal names passed to the usual loader functions
    $add->($1) while $code =~ /(?<![\w\$>])(?:\w+::)*(?:$loaders)\s*\(?\s*['"]($name)['"]/g;
    return sort keys %files;
}

# The text with each namespace that the file keeps in a constant written
# in its place: "our", "my" or Readonly variables and "use constant" names
# set to a literal such as 'Foo::Bar' (where the value is a namespace, a
# search path or a prefix given to a loader).
my $namespace_literal = qr/['"]([A-Za-z_]\w*(?:::\w+)+)(?:::)?['"]/;
sub with_constants {
    my ($text) = @_;
    my (%scalar, %constant);
    $scalar{$1} = $2 while $text =~ /\b(?:our|my|Readonly(?:::Scalar)?\s+(?:our|my))\s+\$(\w+)\s*(?:=>?)\s*$namespace_literal/g;
    $constant{$1} = $2 while $text =~ /\buse\s+constant\s+(\w+)\s*=>\s*$namespace_literal/g;
    while ($text =~ /\buse\s+constant\s*\{([^}]*)\}/g) {
        my $list = $1;
        $constant{$1} = $2 while $list =~ /\b(\w+)\s*=>\s*$namespace_literal/g;
    }
    return $text unless %scalar || %constant;
    if (%scalar) {
        my $names = join '|', map { quotemeta } keys %scalar;
        # Uses, not the assignment itself.
        $text =~ s/(?<![\w\\])\$(?:\{($names)\}|($names)\b)(?!\s*=(?![=~]))/"'" . $scalar{ defined $1 ? $1 : $2 } . "'"/ge;
    }
    if (%constant) {
        my $names = join '|', map { quotemeta } keys %constant;
        $text =~ s/(?<![\w\$\@%&:>'"])($names)\b(?!\s*=>|::)(?:\s*\(\s*\))?/'$constant{$1}'/g;
    }
    return $text;
}

# Loads whose module name is computed at run time, each as
# [line, the statement's text, namespace or undef, prefix]: a namespace
# where a constant prefix names one ("Foo/Bar/$x.pm", "use Foo::Bar::$x" in
# a string eval, a loader given a namespace: load_class($x, 'Foo::Bar'),
# compose_module_name('Foo::Bar', $x)), with the start of the last name
# where one is written ("Foo::Bar::V$x": "V"); undef where nothing of the
# name is written. In a file with such
# loads, a prefix joined to a variable ('Foo::Bar::' . $x, "Foo::Bar::$x")
# names a namespace too; where the file has one, its loads that name
# nothing are taken to be those (they are not reported).
my $var = qr/\$\{?\w+\}?/;
sub computed_loads {
    my ($text) = @_;
    my (@found, $loads);
    for (code_lines($text)) {
        my ($line_number, $line) = @$_;
        my ($namespace, $prefix, $is_load);
        if ($line =~ /\b(?:require|use)\s+((?:[A-Za-z_]\w*::)+)(\w*)$var/
            || $line =~ /\b(?:require|do)\s*\(?\s*["']((?:\w+\/)+)(\w*)(?:$var\.pm["']|["']\s*\.)/
            || $line =~ /(?<![\w\$>])(?:$loaders)\s*\(\s*$var\s*,\s*["']((?:\w+::)*\w+)(?:::)?["']()/
            || $line =~ /\bcompose_module_name\s*\(\s*["']((?:\w+::)*\w+)(?:::)?["']()/) {
            ($namespace, $prefix, $is_load) = ($1, $2, 1);
        } elsif ($line =~ /["']((?:[A-Z]\w*::)+)["']\s*\.\s*\$/ || $line =~ /"((?:[A-Z]\w*::)+)(\w*)$var[^"]*"/) {
            ($namespace, $prefix) = ($1, $2);
        }
        $is_load ||= $line =~ /\b(?:require|use)\s+$var(?:\s*\.|\s*;|\s*\)|\s*\})/
                  || $line =~ /\beval\s*(?:["']|qq?\s*[{(]).*?\b(?:require|use)\s+$var/
                  || $line =~ /(?<![\w\$>])(?:$loaders)\s*\(?\s*(?:\$\w+|"[^"]*\$)/;
        next unless $is_load || defined $namespace;
        $loads ||= $is_load;
        if (defined $namespace) {
            $namespace =~ s{(?:::|/)\z}{};
            $namespace =~ s{/}{::}g;
        }
        (my $statement = $line) =~ s/^\s+|\s+$//g;
        push @found, [$line_number, $statement, $namespace, $is_load, $prefix];
    }
    return unless $loads;
    my $named = grep { defined $_->[2] } @found;
    return map { [@$_[0 .. 2, 4]] } grep { defined $_->[2] || !$named } @found;
}

# Files loaded by a path, each as [line, "require" or "do", kind, path]:
# kind "path" for a literal absolute path or one from the current
# directory ("/usr/share/app/subs.pl", "./helper.pl"), "beside" for a path
# below the script's own directory ("$FindBin::Bin/x.pl",
# dirname(__FILE__) . "/x.pl"), given as the part after it, "inc" for a
# ".pl" file searched in @INC ("subs.pl").
my $bin = qr/\$(?:\{\s*)?(?:FindBin::)?(?:Real)?Bin\b\s*\}?/;
my $own_dir = qr/(?:File::Basename::)?dirname\s*\(?\s*__FILE__\s*\)?/;
my $tail = qr/[^"'\$\@\n]+/;
sub path_loads {
    my ($text) = @_;
    my @found;
    for (code_lines($text)) {
        my ($line_number, $line) = @$_;
        while ($line =~ /(?<![\w\$\@%&>:\-])(require|do)\s*\(?\s*(?:(["'])(\.{0,2}\/$tail)\2|"$bin\/($tail)"|(?:$bin|$own_dir)\s*\.\s*(["'])\/($tail)\5|(["'])([\w.\-][\w\/.\-]*\.pl)\7)/g) {
            push @found, defined $3 ? [$line_number, $1, 'path', $3] : defined $8 ? [$line_number, $1, 'inc', $8]
                       : [$line_number, $1, 'beside', defined $4 ? $4 : $6];
        }
    }
    return @found;
}

# Names of modules written as literals ('Foo::Bar', qw(Foo::Bar ...)): in a
# file that loads by computed names, its table of back ends.
sub literal_module_names {
    my ($text) = @_;
    my $code = code_of($text);
    my %names;
    $names{$1} = 1 while $code =~ /['"]([A-Za-z_]\w*(?:::\w+)+)['"]/g;
    while ($code =~ /\bqw\s*([\(\[\{\/])(.*?)[\)\]\}\/]/gs) {
        $names{$_} = 1 for grep { /^[A-Za-z_]\w*(?:::\w+)+\z/ } split ' ', $2;
    }
    return sort keys %names;
}

1;

__END__

=head1 NAME

MOX::Collect::Scan - modules a source text loads by name

=head1 SYNOPSIS

    my @files = MOX::Collect::Scan::references($text);   # ("Foo/Bar.pm", ...)

=cut
