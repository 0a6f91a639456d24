// Every text the page shows, in one place, so tests compare against the same strings.
import type { RunState } from "./bindings";

export const T = {
  productName: "Tarvexo Vadudozid Migration",
  brandStrong: "Tarvexo",
  brandMuted: "Vadudozid Migration",
  stepCounter: (step: number) => `${step + 1} van 5`,
  stepNames: ["Bestemming", "Bronaccount", "Onderdelen", "Overzetten", "Resultaat"] as const,
  stepsLabel: "Migratiestappen",
  sidebarLine1: "Veilig overstappen,",
  sidebarLine2: "stap voor stap.",
  sidebarPlatforms: "Voor macOS, Windows en Linux",
  footer: "Gegevens worden gekopieerd. Het bronaccount blijft behouden.",
  routeLabel: "Migratierichting",
  routeNoSource: "Bronaccount kiezen",
  loading: "Migraties laden…",
  catalogHeading: "Beschikbare onderdelen ophalen",
  catalogStatus: "Agenda’s, adresboeken, takenlijsten en e-mailmappen lezen…",
  history: (count: number) => `Eerdere migraties (${count})`,
  probeTimeout:
    "Server zoeken duurt te lang. Probeer opnieuw of vul de oorspronkelijke server handmatig in.",
  reportSaved: "Het migratierapport is opgeslagen.",

  kinds: {
    mail: "E-mails",
    calendar: "Afspraken",
    contacts: "Contacten",
    tasks: "Taken",
  } as Record<string, string>,

  // Account form
  form: {
    headingReconnect: "Opnieuw aanmelden",
    headingDestination: "Waar mag alles naartoe?",
    headingSource: "Welk account wil je overzetten?",
    introReconnect: (email: string) =>
      `Herstel de verbinding met ${email}. Je migratie blijft bewaard.`,
    introDestination:
      "Meld je eerst aan bij het Tarvexo Vadudozid-account waar je de gegevens wilt ontvangen. We zoeken de server automatisch op aan de hand van je e-mailadres.",
    introSource:
      "Kies je voormalige mailserver en vul de oorspronkelijke servergegevens in. Zo werkt de migratie ook als je domein al is verhuisd.",
    savedLabel: "Eerder aangemeld op deze computer",
    savedPlaceholder: "Kies een account",
    // An account whose last sign-in its server refused, as the lists name it.
    savedRefused: (email: string) => `${email} (aanmelding geweigerd)`,
    savedOr: "of verbind een ander account",
    sourceKindLabel: "Voormalige mailserver",
    sourceKindPlaceholder: "Kies het type mailserver",
    email: "E-mailadres",
    emailPlaceholderDestination: "naam@jouwbedrijf.nl",
    emailPlaceholder: "naam@voorbeeld.nl",
    searchHelp:
      "Zoeken gebruikt de huidige DNS. Is je domein al verhuisd? Vul hieronder de oorspronkelijke server in.",
    search: "Serverinstellingen zoeken",
    stopSearch: "Stop zoeken",
    searching: "Server zoeken… Je kunt ook direct handmatig invullen.",
    searchFound:
      "Server gevonden. Controleer of dit je oorspronkelijke server is voordat je aanmeldt.",
    manual: "Server handmatig instellen",
    ewsPrefix: "https://",
    ewsSuffix: "/EWS/Exchange.asmx",
    ewsHelp:
      "Vul alleen de hostnaam in. HTTPS en /EWS/Exchange.asmx worden automatisch toegevoegd.",
    smtp: "SMTP-server (optioneel)",
    smtpPlaceholder: "smtp.voorbeeld.nl",
    smtpHelp:
      "Laat leeg als je geen uitgaande server hebt. Beveiligde verbindingen worden eerst geprobeerd. Poortnummers zijn optioneel. De migratie verstuurt geen e-mails.",
    username: "Gebruikersnaam",
    password: "Wachtwoord",
    passwordHelp: "Gebruik een app-specifiek wachtwoord als je provider dat vereist.",
    allowUnencrypted: "Onversleutelde verbinding toestaan",
    allowUnencryptedHelp:
      "Je gebruikersnaam, wachtwoord en mail worden zonder versleuteling verstuurd.",
    noteVadudozid: "Vadudozid zoekt de server automatisch op aan de hand van je e-mailadres.",
    noteMicrosoft:
      "Meld je aan in het Microsoft-venster. We kopiëren e-mails en bijlagen uit je primaire mailbox naar Vadudozid. De bron blijft behouden. Online archieven, gedeelde mailboxen, agenda’s en contacten zijn nog niet inbegrepen.",
    microsoftUnavailable: "Microsoft-aanmelding is niet beschikbaar.",
    googleUnavailable: "Google-aanmelding is in deze versie nog niet beschikbaar.",
    googleLoadFailed: "Google-aanmelding kon niet worden geladen.",
    microsoftLoadFailed: "Microsoft-aanmelding kon niet worden geladen.",
    statusSaving: "Account opslaan…",
    statusBrowser: "Ga verder in je browser. Je kunt daar ook annuleren.",
    statusProbing: "Vadudozid-server zoeken en aanmelding controleren…",
    statusChecking: "Verbinding en aanmelding controleren…",
    otherAccount: "Ander account kiezen",
    back: "Terug",
    cancel: "Annuleren",
    google: "Doorgaan met Google",
    microsoft: "Doorgaan met Microsoft",
    submit: "Aanmelden",
    reassureDestination: "Je aanmeldgegevens worden veilig op deze computer bewaard.",
    reassureSource: "Je oorspronkelijke account en gegevens blijven behouden.",
    untrustedServer: (hosts: string) =>
      `Deze server hoort niet bij het domein van je e-mailadres: ${hosts}.`,
    trustServer: "Ik vertrouw deze server",
  },

  reconnect: {
    heading: "Herstel je aanmelding",
    intro:
      "Meld je opnieuw aan bij het account dat om toegang vraagt en hervat daarna de migratie.",
    destination: (email: string) => `Bestemming: ${email}`,
    source: (email: string) => `Bron: ${email}`,
    restored: (email: string) => `Verbinding met ${email} hersteld.`,
    resume: "Migratie hervatten",
    signedIn: (email: string) => `Aangemeld als ${email}. Je kunt de migratie nu hervatten.`,
  },

  selection: {
    heading: "Wat wil je meenemen?",
    intro:
      "Kies de mappen en onderdelen die je wilt kopiëren. Alle beschikbare historie wordt meegenomen, inclusief e-mailbijlagen.",
    none: "Er zijn geen ondersteunde onderdelen gevonden die naar dit account kunnen worden gekopieerd. Controleer de rechten op beide accounts.",
    all: {
      mail: "Alle mappen",
      calendar: "Alle agenda’s",
      contacts: "Alle adresboeken",
      tasks: "Alle takenlijsten",
    } as Record<string, string>,
    destinationFor: (name: string) => `Bestemming voor ${name}`,
    // Why a collection of the source cannot go to this destination (the catalog's reason).
    unavailable: {
      not_offered: (what: string) => `Niet over te zetten: dit Tarvexo Vadudozid-account biedt geen ${what} aan.`,
      no_writable: (what: string) => `Niet over te zetten: dit Tarvexo Vadudozid-account heeft geen ${what} waarin je mag schrijven.`,
      other_server: () => "Niet aangeboden: staat op een andere server.",
      destination_other_server: () =>
        "Niet aangeboden als bestemming: dit onderdeel van het Tarvexo Vadudozid-account staat op een andere server.",
      destination_home_other_server: (what: string) =>
        `Niet over te zetten: de ${what} van dit Tarvexo Vadudozid-account staan op een andere server, die niet wordt benaderd.`,
    } as Record<string, (what: string) => string>,
    unavailableOther: "Niet over te zetten naar dit account.",
    unavailableWhat: {
      mail: "e-mailmappen",
      calendar: "agenda’s",
      contacts: "adresboeken",
      tasks: "takenlijsten",
    } as Record<string, string>,
    note: "E-mailmappen worden automatisch gekoppeld of aangemaakt. Afspraken worden gekopieerd zonder uitnodigingen te versturen. De definitieve aantallen verschijnen nadat de bron is geïnventariseerd.",
    back: "Terug",
    start: "Start migratie",
    starting: "Migratie starten…",
  },

  run: {
    headings: {
      completed: "Je migratie is klaar",
      completed_with_errors: "Migratie afgerond met aandachtspunten",
      cancelled: "Migratie gestopt",
      paused: "Migratie gepauzeerd",
      auth_required: "Meld je opnieuw aan",
      waiting: "Wachten tot we verder kunnen",
    } as Partial<Record<RunState, string>>,
    headingCopying: "Je gegevens worden overgezet",
    headingInventory: "Je bronaccount wordt geïnventariseerd",
    intros: {
      completed:
        "De onderstaande onderdelen zijn op de bestemming gecontroleerd. Je gegevens staan ook nog in het oorspronkelijke account.",
      completed_with_errors:
        "De geslaagde onderdelen zijn gecontroleerd. Bekijk de fouten hieronder en probeer deze onderdelen opnieuw.",
      cancelled:
        "Reeds gekopieerde gegevens blijven op de bestemming staan. Je bronaccount is niet gewijzigd.",
      paused:
        "De migratie staat stil tot je op Hervatten klikt. Wat al is gecontroleerd blijft bewaard; daarna gaan we verder waar we waren.",
      auth_required:
        "Een server heeft je aanmelding geweigerd. Meld je opnieuw aan; daarna gaat de migratie verder waar ze was.",
      waiting:
        "Een server kan ons nu niet verder helpen. We proberen het vanzelf opnieuw; je hoeft niets te doen en je voortgang blijft bewaard.",
    } as Partial<Record<RunState, string>>,
    introCopying:
      "Je kunt pauzeren of de app sluiten. De migratie wordt bij het opnieuw openen hervat, tenzij je zelf pauzeert.",
    introInventory:
      "We lezen de geselecteerde mappen en collecties rechtstreeks van de server. Daarna weten we hoeveel er overgezet moet worden.",
    verifiedOf: (verified: string, total: string) => `${verified} van ${total} gecontroleerd`,
    found: (total: string) => `${total} onderdelen gevonden`,
    percent: (p: number) => `${p}%`,
    collectionsRead: (done: number, total: number) => `${done} van ${total} collecties gelezen`,
    // What the run does between two saved steps: after an interruption it first looks at the
    // destination for messages that may already have arrived; each group is read back.
    messages: (count: string, one: boolean) => `${count} ${one ? "bericht" : "berichten"}`,
    activityChecking: (messages: string) =>
      `Controleren wat vóór de onderbreking al is aangekomen: ${messages}`,
    activityCheckingDone: (done: string, messages: string) =>
      `Controleren wat vóór de onderbreking al is aangekomen: ${done} van ${messages}`,
    activityVerifying: (done: string, messages: string) =>
      `Controleren: ${done} van ${messages} in deze groep`,
    // A later run over the same accounts: how many of the copies it looked at are still there.
    activityPresent: (found: string, messages: string) =>
      `Controleren wat een eerdere migratie al heeft overgezet: ${found} van ${messages} aanwezig`,
    transfer: (bytes: string, rate: string) => `${bytes} verstuurd en ontvangen · ${rate}/s`,
    // The rounds that read the listed folders again while the copy goes on.
    rounds: (round: number, read: number, folders: number) =>
      `Verplaatste berichten zoeken: ronde ${round}, ${read} van ${folders} mappen opnieuw gelezen`,
    barVerified: "Gecontroleerde migratie",
    barInventory: "Bron inventariseren",
    inventoryIncomplete:
      "De inventarisatie is niet voltooid. De aantallen tonen alleen wat tot het stoppen is gevonden.",
    columns: ["Onderdeel", "Gevonden", "Gecontroleerd", "Al aanwezig", "Fouten"] as const,
    emptyComplete: "Geen onderdelen gevonden in de geselecteerde collecties.",
    emptyStopped: "Gestopt voordat onderdelen zijn gevonden.",
    emptyPending: "Aantallen verschijnen tijdens het inventariseren.",
    bytesLine: (bytes: string, attachments: string) =>
      `${bytes} gecontroleerde inhoud, inclusief ${attachments} bijlagen in de e-mails. Een terugkerende afspraak telt als één reeks met eventuele uitzonderingen.`,
    failuresTitle: (count: string) => `${count} onderdelen vragen aandacht`,
    failuresTruncated:
      "De eerste 100 fouten worden getoond. Het opgeslagen rapport bevat de volledige lijst.",
    // The run report's notes: what arrived, but not whole (for example a label left out).
    notesTitle: (count: string) => `Opmerkingen (${count})`,
    pause: "Pauzeren",
    resume: "Hervatten",
    reconnect: "Opnieuw aanmelden",
    stop: "Stop migratie",
    retryFailed: "Mislukte onderdelen opnieuw proberen",
    saveReport: "Rapport opslaan",
    newMigration: "Nieuwe migratie",
  },

  pauseBlock: {
    sourceServer: "De bronserver",
    destinationServer: "De bestemmingsserver",
    connection: "De verbinding",
    headlines: {
      upload_quota: (s: string) => `${s} heeft de tijdelijke uploadlimiet bereikt.`,
      daily_quota: (s: string) => `${s} heeft het dagelijkse quotum van dit account bereikt.`,
      rate_limit: (s: string) => `${s} beperkt tijdelijk het aantal aanvragen.`,
      unavailable: (s: string) => `${s} is tijdelijk niet beschikbaar.`,
      server_busy: (s: string) => `${s} vraagt om een pauze.`,
      authentication: (s: string) => `${s} weigert op dit moment de aanmelding.`,
    } as Record<string, (s: string) => string>,
    headlineOther: (s: string) => `${s} kon niet worden bereikt.`,
    headlineNoInfo: "De verbinding wordt automatisch opnieuw geprobeerd.",
    nextAttempt: (time: string) => `Volgende automatische poging: ${time}. `,
    quotaReset: (time: string) =>
      `Het dagelijkse quotum wordt opnieuw ingesteld om ${time}; dan gaat de migratie verder. `,
    progressKept: "Je voortgang is bewaard.",
    uploadQuota:
      "De server staat in deze periode geen extra uploads toe. Dit zegt niets over de serverbelasting. Wacht tot de limiet vervalt of laat de beheerder de uploadlimiet verhogen.",
    retryNow: "Nu opnieuw proberen",
    retryNowHelp:
      "Je kunt eerder opnieuw proberen. Als de server nog niet beschikbaar is, wordt een nieuwe wachttijd ingesteld.",
    details: "Verbindingsdetails",
    termServer: "Server",
    termOperation: "Bewerking",
    termAnswer: "Antwoord",
    termDelay: "Wachttijd",
    sideSource: "Bron",
    sideDestination: "Bestemming",
    noHost: " (hostnaam niet beschikbaar)",
    // What waits: signing in, listing or the copy (and its step).
    operationSignIn: "Aanmelden",
    operations: {
      inventory: "Mappen lezen",
      folder_mapping: "Kopiëren: mappen voorbereiden",
      read: "Kopiëren: brongegevens ophalen",
      import: "Kopiëren: gegevens overzetten",
      verify: "Kopiëren: bestemming controleren",
      membership: "Kopiëren: doelmappen controleren",
      repair: "Kopiëren: eerder geïmporteerde afspraak herstellen",
    } as Record<string, string>,
    operationOther: "Verbinding maken",
    termWords: "Melding",
    http: (status: number) => `HTTP ${status}`,
    delay: (seconds: string, byServer: boolean) =>
      `${seconds} seconden, ${byServer ? "opgegeven door de server" : "automatisch ingepland door de app"}`,
    noDetails:
      "Voor deze pauze zijn geen serverdetails beschikbaar. Een nieuwe poging legt die vast wanneer ze beschikbaar zijn.",
  },
} as const;
